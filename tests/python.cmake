# The Python package's tests (python/tests): pytest drives this build's
# libQM900 and qm900-sim. Uses the first python3 that has pytest (PATH may
# put one without it, e.g. pyenv's, before the system's); without any, the
# test reports itself skipped rather than passing.
if(UNIX AND TARGET qm900-sim AND TARGET QM900)
  find_program(QM900_PATH_PYTHON3 NAMES python3)
  set(QM900_PYTEST_PYTHON "")
  foreach(candidate ${QM900_PATH_PYTHON3} /usr/bin/python3)
    if(NOT QM900_PYTEST_PYTHON AND EXISTS "${candidate}")
      execute_process(COMMAND "${candidate}" -c "import pytest"
                      RESULT_VARIABLE no_pytest OUTPUT_QUIET ERROR_QUIET)
      if(no_pytest EQUAL 0)
        set(QM900_PYTEST_PYTHON "${candidate}")
      endif()
    endif()
  endforeach()

  if(QM900_PYTEST_PYTHON)
    add_test(NAME python
             COMMAND "${QM900_PYTEST_PYTHON}" -m pytest -q -p no:cacheprovider
                     ${CMAKE_SOURCE_DIR}/python/tests)
  else()
    add_test(NAME python
             COMMAND sh -c "echo 'no python3 with pytest (Debian: python3-pytest)'; exit 77")
  endif()
  set_tests_properties(python PROPERTIES
    ENVIRONMENT "QM900_BUILD_DIR=${CMAKE_BINARY_DIR}"
    LABELS python
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endif()
