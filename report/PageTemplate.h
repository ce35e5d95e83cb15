#pragma once

// The page template every report is written from: template.html with the
// bundled script inlined (report/web/build.mjs), carried in the program, so
// that writing a report needs nothing at run time. Empty (size 0) in a build
// made without node and report/web's packages.

namespace cloudreg::report {

extern const char* const kPageTemplate;
extern const unsigned long kPageTemplateSize;

}  // namespace cloudreg::report
