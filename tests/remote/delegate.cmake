# The delegate shard syncer and the main process's hub wiring. The drop lines of the forged cases are
# rate-limited per site and process: they run in a process of their own. The delegated signal runs
# a main manager on a thread of its own, the exit case forks while the hub runs, and the binary's
# cases (a Main process alone, and a Main process with its node replicating a shard) read the
# processes' output on a thread: those also run under ThreadSanitizer.
set(delegate_own
    "Delegate.ForgedMessagesNeverReachTheParent:Delegate.ADelegatedSigusr1*:Delegate.ARemoteExitEvent*:Delegate.AMainProcess*")
ferrowd_add_tests(${TEST_BINARY} remote.delegate "Delegate.*:-${delegate_own}" delegate)
ferrowd_add_tests(${TEST_BINARY} remote.delegate_forged "Delegate.ForgedMessagesNeverReachTheParent" delegate)
ferrowd_add_tests(${TEST_BINARY} remote.delegate_signal "Delegate.ADelegatedSigusr1*" delegate threads)
ferrowd_add_tests(${TEST_BINARY} remote.delegate_exit "Delegate.ARemoteExitEvent*" delegate threads)
ferrowd_add_tests(${TEST_BINARY} remote.delegate_binary "Delegate.AMainProcessWith*" delegate threads)
ferrowd_add_tests(${TEST_BINARY} remote.delegate_with_node "Delegate.AMainProcessAndItsNode*" delegate threads)
