# The report pages in a real browser: headless Chromium driven by Selenium
# from Debian's Python, network off, on alignments the test makes
# (test_report_page.py). Everything it needs comes through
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

if(missing)
  string(JOIN ", " missing_text ${missing})
  message(WARNING "The report's browser test will be skipped: missing ${missing_text} "
                  "(scripts/install-deps installs them)")
  add_test(NAME report.browser
           COMMAND ${CMAKE_COMMAND} -E echo "report.browser skipped: missing ${missing_text} (scripts/install-deps)")
  set_tests_properties(report.browser PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: missing" LABELS browser)
else()
  add_test(NAME report.browser
           COMMAND ${CLOUDREG_BROWSER_PYTHON} -m pytest -q -p no:cacheprovider
                   ${CMAKE_CURRENT_SOURCE_DIR}/report/test_report_page.py)
  set_tests_properties(report.browser PROPERTIES
    LABELS browser
    TIMEOUT 240
    ENVIRONMENT "CLOUDREG_ALIGN=$<TARGET_FILE:cloudreg-align>;CLOUDREG_CHROMIUM=${CLOUDREG_CHROMIUM};CLOUDREG_CHROMEDRIVER=${CLOUDREG_CHROMEDRIVER}")
endif()
