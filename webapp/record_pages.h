// The record pages: View, Tag, Update and Compare list the records that the selection left,
// in the order of shownRecords. Run while the caller holds CatalogueLock.
#pragma once

#include "webapp/page.h"

namespace lum {

void WriteViewPage(tagHSCATALOGUE& page);
void WriteTagPage(tagHSCATALOGUE& page);
void WriteUpdatePage(tagHSCATALOGUE& page);
void WriteComparePage(tagHSCATALOGUE& page);

}  // namespace lum
