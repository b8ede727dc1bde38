# Each case's share of a CPU under `make test`, in hundredths of a CPU (tests/CMakeLists.txt explains the
# scheme): the cases that use more than their label's default, by regular expression on the case name. A share
# is the user and system time of the case's process tree over its wall time, measured on a quiet run and
# rounded up to a multiple of ten; a case shortened or grown much changes its share.
set(TAVL_CPU_SHARES
    # Unit cases (default 60). The flood's check depends on two derivation threads running at one speed.
    "^PasswordCheckTest\\.AFloodingClientIsAnsweredBusyAndOthersStillGetTheirTurn$" 100
    "^HashPasswordTest\\." 70
    "^HTTPSessionTest\\.SourceAcknowledgementBytes$" 70
    "^TLSContextTest\\." 70
    "^HTTPSessionFactoryHealthTest\\.VerdictFollowsBandwidthLimitAndUpstream$" 80
    # Integration cases (default 20)
    "^Sockets/StaticFilesTest\\.LargeFileArrivesByteForByte/" 100
    "^MetadataTest\\.LiquidsoapUpdatesTheTitleOfItsMp3Stream$" 90
    "^StatusPagesTest\\.(BurstOfWrongHashedAdminLoginsLeavesOtherRequestsServed|AdminDocumentsParseAndNeedTheirCredentials)$" 80
    "^ExamplesTest\\.TheTunedServerAnswersWithItsHeaderAndAlias$" 80
    "^StatusPagesTest\\.(StatusJSONShowsLiveMountsAndListeners|StatusPageRendersInChromiumWithSourceTextsAsText)$" 70
    "^CommandLineTest\\.HashPasswordPrintsHashThatVerifies$" 70
    "^EncoderRoadTest\\.WrongHashedLoginsDoNotHoldUpAnotherHostsFirstLogin$" 60
    "^ExamplesTest\\.TheEdgeRelaysItsOrigin$" 60
    "^IcecastMigrationTest\\.StartNamesTheTemplatesFolderAndWhatItLacks$" 50
    "^MetadataTest\\.ChromiumEventSourceGetsTheCurrentTitleAndEachUpdate$" 50
    "^EncoderRoadTest\\.EncodersResettingAtEveryStageLeaveEveryMountUsable$" 50
    "^RequestIntakeTest\\.StatusDocumentsAreRoutedOnlyWithTheEmulationOn$" 50
    "^RelayTest\\.ABurstOfListenersWaitsForTheOnDemandRelayToConnect$" 50
    "^ForwardingTest\\.(DiscoveryFailuresAnswerBadGateway|AnUpdateWithoutALiveSourceReachesTheOriginAndItsAnswerComesBack)$" 50
    "^OperationsTest\\.ReloadServesAChangedCertificateFileAndKeepsTheOneInUseWhenTheFileIsGone$" 50
    "^StatusPagesTest\\.(TenFailedLoginsLockOutOnlyThatAddressOnEveryPasswordRoute|HealthPagesWithAndWithoutTheHealthPassword)$" 40
    "^StatusPagesTest\\.ChromiumLogsIntoTheAdminPagesWhileAnotherAddressIsLockedOut$" 40
    "^AdvertsTest\\.StoppingTheSourceCancelsTheBreak$" 40
    "^EncoderPeersTest\\.Liquidsoap" 40
    "^ExamplesTest\\.TheTLSServerPresentsEachHostItsOwnCertificate$" 40
    # Its five players run at once.
    "^MetadataTest\\.PlaylistFilesOpenInMpvAndVlc$" 30
    # hls.js in Chromium: the browser's start takes a CPU for a second or more, and its player counts a stall
    # when it is starved of CPU (it did at 40, once, on 2 loaded CPUs), so it is given a whole one.
    "^(HLSTest|OriginCacheTest)\\.HlsJs" 100
)
