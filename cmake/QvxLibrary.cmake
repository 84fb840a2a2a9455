# The standard headers most sources include, precompiled once per library (and once for all fuzz
# targets): parsing them again for every source was about 40 % of a library source's compile time in
# the sanitizer trees. A source still includes what it uses; the precompiled header only saves the
# parsing.
set(QVX_STD_PCH <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstring> <deque> <functional> <limits> <map> <memory> <mutex> <set> <string> <string_view>
    <unordered_map> <utility> <vector>)

# qvx_library(<folder> [DEPENDS <targets>...])
# Builds every .cpp below <folder> into the static library qvx_<folder>. The project root is the
# include root, so headers are included as "foundation/Scheduler.h".
function(qvx_library folder)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    add_library(qvx_${folder} STATIC ${srcs})
    target_include_directories(qvx_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qvx_${folder} PUBLIC ${ARG_DEPENDS})
    target_precompile_headers(qvx_${folder} PRIVATE ${QVX_STD_PCH})
    qvx_unity_alone(qvx_${folder})
endfunction()

# qvx_links_from_header(<source> <tag> <out-var> <out-present>)
# Reads the first line comment "// <tag>: lib1 lib2" of <source> into <out-var>, and sets <out-present>
# to TRUE when every named library is a target of this build.
function(qvx_links_from_header src tag out_links out_present)
    file(STRINGS ${src} links_line LIMIT_COUNT 1 REGEX "^// ${tag}:")
    string(REPLACE "// ${tag}:" "" links "${links_line}")
    separate_arguments(links)
    set(present TRUE)
    foreach(lib ${links})
        if(NOT TARGET ${lib})
            set(present FALSE)
        endif()
    endforeach()
    set(${out_links} ${links} PARENT_SCOPE)
    set(${out_present} ${present} PARENT_SCOPE)
endfunction()

# Sources compiled on their own in a unity build (the test command's trees join a target's sources in
# batches, so that the headers they share are parsed once a batch): each defines file-local helpers
# whose names another source of its target also defines. Paths relative to the project root; a path
# ending in "/" names every source below that folder (the records' files each define their own field
# table under the same names).
set(QVX_UNITY_ALONE
    foundation/XMLText.cpp
    records/
    security/SecureHandshake.cpp
    security/SecureRecordLayer.cpp
    security/SecureSession.cpp
    security/TripleDESCipher.cpp
    connection/DeviceLoginText.cpp
    device/Visca.cpp
    device/behavior/CaptureDeviceBehaviorBase.cpp
    device/behavior/Dispatch.cpp
    device/behavior/Tasks.cpp
    device/behavior/UpwardMessages.cpp
    media/H264Units.cpp
    recording/FileDownloadAgent.cpp
    recording/FileUploadAgentBinary.cpp
    recording/MP4FileFormatWriter.cpp
    recording/MediaSectionExtractor.cpp
    server/channels/ServerClock.cpp
    server/collections/DeviceLocationsMap.cpp
    server/files/PlaybackAgents.cpp
    server/files/ServerFileCommands.cpp
    server/files/ServerFileContent.cpp
    server/files/ServerMediaSection.cpp
    server/messages/DeviceCommands.cpp
    server/messages/DeviceConnectionMessages.cpp
    server/messages/MaintenanceDevices.cpp
    server/messages/MonitorLogin.cpp
    server/messages/MonitorMessages.cpp
    server/streaming/GuestProtocolWriters.cpp
    server/streaming/GuestStreams.cpp
    server/messages/DeviceFiles.cpp
    server/messages/LocalAddresses.cpp
    server/packets/PlaybackPackets.cpp
    server/packets/TrackerPackets.cpp
    server/streaming/RTMPServer.cpp
    sensors/WSDevicesMapPorts.cpp
    sensors/WSPagesPorts.cpp
    sensors/WSPagesSignal.cpp
    tests/foundation/EncodingsTest.cpp
    tests/foundation/JSONObjectTest.cpp
    tests/foundation/StickyTest.cpp
    tests/foundation/StopwatchTest.cpp
    tests/foundation/TextFormatTest.cpp
    tests/foundation/XMLPeerTest.cpp
    tests/network/DatagramSenderTest.cpp
    tests/network/NetworkProvidersMapTest.cpp
    tests/records/CaptureDeviceCommandTest.cpp
    tests/records/CaptureDeviceStatusEntriesTest.cpp
    tests/records/XMLFieldHelpersTest.cpp
    tests/security/MPNumberTest.cpp
    tests/security/TLSPeerFlowTest.cpp
    tests/network/NetworkAddressesVectorTest.cpp
    tests/network/ReliableConnectionSharedBytesTest.cpp
    tests/network/SocketHandlersManagerArmingTest.cpp
    tests/network/SocketHandlersManagerTest.cpp
    tests/network/SocketHandlersManagerUpdateTest.cpp
    tests/app/DatagramSideProgramTest.cpp
    tests/app/HTTPConformanceProgramTest.cpp
    tests/app/HistoryLimitsProgramTest.cpp
    tests/app/HostilePeerProgramTest.cpp
    tests/app/LargeTransferProgramTest.cpp
    tests/app/LoadedCoreUploadProgramTest.cpp
    tests/app/MediaRelayProgramTest.cpp
    tests/app/ProgramProcessTest.cpp
    tests/app/PushedUpgradeProgramTest.cpp
    tests/app/RemoteTransportProgramTest.cpp
    tests/app/SocialBroadcastProgramTest.cpp
    tests/app/UpgradeSiteProgramTest.cpp
    tests/media/RTMPCommandsTest.cpp
    tests/media/SessionDescriptionTest.cpp
    tests/network/SocketConnectionsProviderTest.cpp
    tests/recording/MP4FileFormatWriterTest.cpp
    tests/sensors/WSControlWebExtensionTest.cpp
    tests/sensors/WSControlWireSimulatedTest.cpp
    tests/server/ClientStreamOutputTest.cpp
    tests/server/ClientStreamRTSPTest.cpp
    tests/server/CommandContextTest.cpp
    tests/server/DatagramSidePongTest.cpp
    tests/server/DeviceMaintenanceTest.cpp
    tests/server/GuestPlayersTest.cpp
    tests/server/GuestProtocolWritersTest.cpp
    tests/server/LiveStreamingDeviceTest.cpp
    tests/server/LiveStreamingTest.cpp
    tests/server/MonitorMaintenanceTest.cpp
    tests/server/PacketRelayFlagsTest.cpp
    tests/server/PacketStreamSessionTest.cpp
    tests/server/PlayerAddressesTest.cpp
    tests/server/PlayerPageChromiumTest.cpp
    tests/server/ProtectedModeTest.cpp
    tests/server/RecordingNetworkDeviceAudioTest.cpp
    tests/server/RecordingNetworkDeviceTest.cpp
    tests/server/ReservedPacketsReclaimTest.cpp
    tests/server/StreamTargetsTest.cpp
    tests/server/TrackerPacketsTest.cpp
    tests/server/XmppPushClientTest.cpp
    tests/app/RemoteKeepAllProgramTest.cpp
    tests/sensors/WSDevicesMapTest.cpp
    tests/server/ConnectionTokenTrafficTest.cpp
    tests/server/DeviceReportRelayTest.cpp
    tests/server/MonitorProgramTest.cpp
    tests/server/PlaybackRelayTest.cpp
    tests/server/ServerRecordingTest.cpp
    tests/sensors/WSPagesTest.cpp
    tests/sensors/WinUSBWireConnectionTest.cpp
    tests/sensors/WireFrameTest.cpp
    tests/server/LoginPacingTest.cpp
)

# qvx_unity_alone(<target>): keeps the target's sources named in QVX_UNITY_ALONE out of its batches.
function(qvx_unity_alone target)
    get_target_property(srcs ${target} SOURCES)
    foreach(src ${srcs})
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        foreach(alone ${QVX_UNITY_ALONE})
            string(LENGTH "${alone}" n)
            string(SUBSTRING "${rel}" 0 ${n} head)
            if(rel STREQUAL alone OR (alone MATCHES "/$" AND head STREQUAL alone))
                set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
        endforeach()
    endforeach()
endfunction()
