// The catalogue search: up to four field conditions and the raw-file filter over every
// record, and the state of the search form. Runs while the caller holds CatalogueLock.
#pragma once

#include <string_view>

#include "webapp/page.h"

namespace lum {

// Sets hits, shown and shownRecords; a rejected pattern drops its box and leaves
// "** Error: " followed by the request's text in q1..q4. Letters match without regard to
// case. The search ends early, with what it found, after SearchTimeLimit (cutShort set) or
// once page.clientGone says the client has gone.
void DoSearch(tagHSCATALOGUE& page);
void WriteSearchForm(tagHSCATALOGUE& page);

}  // namespace lum
