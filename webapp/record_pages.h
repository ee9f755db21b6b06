// The record pages: View, Tag, Update and Compare list the records that the selection left,
// in the order of shownRecords. Run while the caller holds CatalogueLock.
#pragma once

#include "webapp/page.h"

namespace lum {

// The photo that p names (its path below the image folder): its place in the selection, or,
// when the selection lacks it, the only record shown. Sets namedAt and namedAlone.
void PlaceNamedPhoto(tagHSCATALOGUE& page);

void WriteViewPage(tagHSCATALOGUE& page);
void WriteTagPage(tagHSCATALOGUE& page);
void WriteUpdatePage(tagHSCATALOGUE& page);
void WriteComparePage(tagHSCATALOGUE& page);

}  // namespace lum
