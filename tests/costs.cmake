# The whole-process tests that take longest, with about how many seconds each takes at -j 4: ctest
# starts the costliest first, so that none of them is left to run alone at the end of the run. A
# run's own timings (Testing/Temporary/CTestCostData.txt) take over once there are any. A name that
# matches no test is passed over without a word: rename it here with its test.
set(kov_test_costs
    "Writes/HostLoadInFlight.AMinuteOfWritesReadsBack/8" 70
    "Writes/HostLoadInFlight.AMinuteOfWritesReadsBack/32" 70
    "BoxStatusKovd.APulledDiskIsRebuiltAndTheBoxStaysAsSparseAsItsData" 70
    "DiskErrorKovd.WriteErrorsOnOneDiskExpungeItWhileHostIOGoesOn" 70
    "DiskErrorKovd.AChannelFailureOnASecondDiskDuringTheRepairRebootsAndKeepsTheData" 45
    "HostDataKovd.ADiskPulledDuringWritesLosesNothingAndThePackRebuilds" 35
    "HostReclaimKovd.DeletedFilesOfAFat32VolumeAreReclaimedWithoutTouchingTheLink" 35
    "Ext2ReclaimKovd.AVolumeCopiedInOnePassKeepsItsFilesAndADeletedFileFreesOnlyItsSpace" 35
    "ColdStartKovd.StartsKilledAtRandomPointsLeaveOnePackWhoseCopiesAgree" 30
    "CrashJournal.KilledAtEachStoreOfACommitTheSetIsReplayedToEveryDiskItTouchedOrToNone" 25
    "HostLoadKovd.OrderlyStopsUnderWritesLoseNoAnsweredWrite" 20
    "FlushAnswerKovd.AFlushAnsweredSuccessCoversOnlyWritesThatReadBackAfterNvramRefusedStores" 30
    "CrashHostLoad.NoFlushedSectorIsLostOrReplacedAcrossKillsUnderTheLoad" 20)
while(kov_test_costs)
  list(POP_FRONT kov_test_costs name cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endwhile()
