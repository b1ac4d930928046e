# Seconds the slowest tests take on two cores (ASan build, scripts/test).
# CTest starts tests in descending order of these costs, so that the long
# end-to-end cases do not begin last and leave one core idle at the end.
# A build tree that has run its tests uses the times it measured itself
# (Testing/Temporary/CTestCostData.txt) instead. A name that is gone is
# passed over; a test that is missing here only starts later.
set_tests_properties(ClientBuddy.UnreachableClientGetsABuddyAndServesThroughCallBacks PROPERTIES COST 97)
set_tests_properties(PartialServing.AClientDownloadsFromAnotherClientsPartialFile PROPERTIES COST 40)
set_tests_properties(DownloadLimit.ADownloadUnderALimitKeepsFlowing PROPERTIES COST 40)
set_tests_properties(PartialServing.FileStatusOfAPartialFileIsExactBytes PROPERTIES COST 20)
