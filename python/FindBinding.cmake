# Whether the Python module can be built: Debian's interpreter with its
# headers, and pybind11. The interpreter is /usr/bin/python3 unless the
# caller names another (-DPython3_EXECUTABLE=...): the first python3 on a
# PATH is often a private build without NumPy, which the module and its tests
# need, and the interpreter the module is built for is the only one that can
# import it. Sets CLOUDREG_PYTHON_FOUND.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the module is built for")
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module)
set(CLOUDREG_PYTHON_FOUND OFF)
if(Python3_FOUND)
  # pybind11 takes the interpreter just found (its FindPython mode).
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.6 CONFIG QUIET)
  if(pybind11_FOUND)
    set(CLOUDREG_PYTHON_FOUND ON)
  endif()
endif()
# A module built with the sanitizers cannot be loaded by a Python that is not,
# so such builds leave it out unless asked.
if(CLOUDREG_SANITIZE)
  set(CLOUDREG_PYTHON_FOUND OFF)
endif()
