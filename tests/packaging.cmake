# qm900 doctor against the emulator, staged HOMEs and a staged system
# (tests/doctor), and the udev rule without udev (packaging/tests); both with
# the Python that has pytest (python.cmake finds it).
if(UNIX AND TARGET qm900 AND TARGET qm900-sim AND QM900_PYTEST_PYTHON)
  add_test(NAME doctor
           COMMAND "${QM900_PYTEST_PYTHON}" -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/doctor)
  set_tests_properties(doctor PROPERTIES
    ENVIRONMENT "QM900_BUILD_DIR=${CMAKE_BINARY_DIR}" LABELS e2e TIMEOUT 300)
endif()
if(UNIX AND QM900_PYTEST_PYTHON)
  add_test(NAME udev_rules
           COMMAND "${QM900_PYTEST_PYTHON}" -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/packaging/tests)
  set_tests_properties(udev_rules PROPERTIES LABELS unit TIMEOUT 120)
endif()
