// The build had no node or no report/web/node_modules: no page to write
// (CMakeLists.txt beside this file says so when it is configured).
#include "report/PageTemplate.h"

namespace cloudreg::report {

const char* const kPageTemplate = "";
const unsigned long kPageTemplateSize = 0;

}  // namespace cloudreg::report
