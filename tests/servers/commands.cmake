ferrowd_add_tests(${TEST_BINARY} servers.commands
                  "ProxiedServer.*:AuthenticateSocket.*:ServerInfo.*:ProxyNodes.*:InfoFields.*:ReplyChecks.*" commands)
