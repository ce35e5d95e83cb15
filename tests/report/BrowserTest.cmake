# The report pages in a real browser: headless Chromium driven by Selenium
# from Debian's Python, network off, on alignments and merges the tests make
# (test_report_page.py, test_merge_page.py). Everything it needs comes through
# scripts/install-deps; where something is still missing the test is there
# and skipped, saying what is missing.
find_program(CLOUDREG_CHROMIUM NAMES chromium chromium-browser)
find_program(CLOUDREG_CHROMEDRIVER chromedriver)
# Debian's Selenium is for Debian's interpreter, whatever python3 comes first.
find_program(CLOUDREG_BROWSER_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(CLOUDREG_BROWSER_PYTHON python3)
set(missing "")
if(NOT CLOUDREG_REPORT_PAGE)
  list(APPEND missing "the page template (node and report/web/node_modules)")
endif()
if(NOT CLOUDREG_CHROMIUM)
  list(APPEND missing "chromium")
endif()
if(NOT CLOUDREG_CHROMEDRIVER)
  list(APPEND missing "chromium-driver")
endif()
if(CLOUDREG_BROWSER_PYTHON)
  execute_process(COMMAND ${CLOUDREG_BROWSER_PYTHON} -c "import selenium, PIL, numpy, pytest"
                  RESULT_VARIABLE no_modules OUTPUT_QUIET ERROR_QUIET)
  if(no_modules)
    list(APPEND missing "python3-selenium, python3-pil, python3-numpy or python3-pytest")
  endif()
else()
  list(APPEND missing "python3")
endif()

# Each page's test: its name, file and what it runs (the programs that write
# its pages).
set(browser_tests report.browser test_report_page.py "CLOUDREG_ALIGN=$<TARGET_FILE:cloudreg-align>"
                  report.merge.browser test_merge_page.py "CLOUDREG_MERGE_PAGE_WRITER=$<TARGET_FILE:merge-page-writer>")
if(NOT missing)
  # A merge's page from files a test makes, without a merge.
  add_executable(merge-page-writer ${CMAKE_CURRENT_SOURCE_DIR}/report/merge-page-writer.cpp)
  cloudreg_target_defaults(merge-page-writer)
  target_link_libraries(merge-page-writer PRIVATE cloudreg_report)
  set_target_properties(merge-page-writer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
endif()
string(JOIN ", " missing_text ${missing})
if(missing)
  message(WARNING "The report's browser tests will be skipped: missing ${missing_text} "
                  "(scripts/install-deps installs them)")
endif()
while(browser_tests)
  list(POP_FRONT browser_tests name file programs)
  if(missing)
    add_test(NAME ${name}
             COMMAND ${CMAKE_COMMAND} -E echo "${name} skipped: missing ${missing_text} (scripts/install-deps)")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: missing" LABELS browser)
  else()
    add_test(NAME ${name}
             COMMAND ${CLOUDREG_BROWSER_PYTHON} -m pytest -q -p no:cacheprovider
                     ${CMAKE_CURRENT_SOURCE_DIR}/report/${file})
    set_tests_properties(${name} PROPERTIES
      LABELS browser
      TIMEOUT 240
      ENVIRONMENT "${programs};CLOUDREG_CHROMIUM=${CLOUDREG_CHROMIUM};CLOUDREG_CHROMEDRIVER=${CLOUDREG_CHROMEDRIVER}")
  endif()
endwhile()
