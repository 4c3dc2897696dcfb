# The end-to-end test of anmelden runs the test build of korvane-cli whose
# cloud addresses a test replaces (tests/cloud_cli). It binds the fixed
# sign-in port; RESOURCE_LOCK keeps every test that does so from running at
# the same time.
add_dependencies(test_anmeldung korvane-cli-cloudtest)
set_property(TEST anmeldung.anmelden APPEND PROPERTY ENVIRONMENT
  "KORVANE_TESTCLI=$<TARGET_FILE:korvane-cli-cloudtest>")
set_property(TEST anmeldung.anmelden PROPERTY RESOURCE_LOCK korvane_anmeldeport)
set_property(TEST anmeldung.anmelden PROPERTY TIMEOUT 300)
