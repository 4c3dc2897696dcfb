# The stalling SSH server of the connect tests is libssh's server side.
target_link_libraries(test_sftp PRIVATE PkgConfig::LIBSSH)
