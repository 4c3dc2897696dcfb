# The test build of korvane-cli whose cloud addresses a test replaces (see
# testprogramm/main.cpp), and the end-to-end test of anmelden on it. That
# test binds the fixed sign-in port; RESOURCE_LOCK keeps every test that
# does so from running at the same time.
add_executable(korvane-cli-testendpunkte ${CMAKE_CURRENT_LIST_DIR}/testprogramm/main.cpp)
target_compile_options(korvane-cli-testendpunkte PRIVATE ${KORVANE_WARNUNGEN})
target_link_libraries(korvane-cli-testendpunkte PRIVATE korvane_cli)
add_dependencies(test_anmeldung korvane-cli-testendpunkte)
set_property(TEST anmeldung.anmelden APPEND PROPERTY ENVIRONMENT
  "KORVANE_TESTCLI=$<TARGET_FILE:korvane-cli-testendpunkte>")
set_property(TEST anmeldung.anmelden PROPERTY RESOURCE_LOCK korvane_anmeldeport)
set_property(TEST anmeldung.anmelden PROPERTY TIMEOUT 300)
