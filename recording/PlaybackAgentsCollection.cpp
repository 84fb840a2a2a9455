// The register of playback agents and the dispatch of the playback commands to them.
#include "recording/PlaybackAgentsCollection.h"

#include <algorithm>
#include <set>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/FileHelpers.h"
#include "foundation/IScheduler.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "recording/MediaRecorder.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"

namespace {

constexpr int32_t kPurposeRecordings = 1;
constexpr int32_t kPurposeDownloads = 3;
constexpr int32_t kMonitorMessageAbstractPlaybackNotFound = 28;

// The result ends in a separator unless both parts are empty, so a file name can be appended
// directly. Backslashes in the relative part become slashes: "/data" with "a\b" gives
// "/data/a/b/", and "/data" with an empty part gives "/data/".
std::u16string JoinFolder(std::u16string root, const std::u16string& relative) {
    if (!root.empty() && root.back() != u'/' && root.back() != u'\\') root += u'/';
    for (char16_t c : relative) root += c == u'\\' ? u'/' : c;
    if (!root.empty() && root.back() != u'/') root += u'/';
    return root;
}

// Drops the date, so 01:02:03 gives 3723 on any day. The hour is widened to 64 bits first, which
// makes the whole sum 64-bit.
int64_t SecondsOfDay(const SDateTime& time) {
    return static_cast<int64_t>(time.hour) * 3600 + time.minute * 60 + time.second;
}

}  // namespace

// The host pointer doubles as the "open" flag. Once ReleaseAllResources clears it, commands and
// agent creation find it null and refuse. Methods copy it into a sticky pointer under the lock, so
// a host they already hold outlives that clearing.
CPlaybackAgentsCollection::CPlaybackAgentsCollection(IPlaybackHost* pHost) : m_pHost(pHost) {}

CPlaybackAgentsCollection::~CPlaybackAgentsCollection() {
    ReleaseAllResources();
}

// Runs when an agent's time is up: c1 is the collection, c2 the agent id. The Release at the end
// gives back the reference taken when the task was scheduled and may be the last one, so nothing
// may touch the collection after it.
void CPlaybackAgentsCollection::TimeoutTask(IScheduler*, uintptr_t c1, uintptr_t c2, bool*) {
    CPlaybackAgentsCollection* pCollection = reinterpret_cast<CPlaybackAgentsCollection*>(c1);
    {
        CMutualExclusionLock lock(pCollection->m_mutex);
        // Forgotten before the agent is deleted, since this task is already running and
        // ReleaseAllResources need not try to remove it.
        pCollection->m_timeouts.erase(static_cast<uint32_t>(c2));
    }
    pCollection->DeleteAgent(static_cast<uint32_t>(c2));
    pCollection->Release();
}

// Counterpart of TimeoutTask for a timeout that is removed before it runs: it gives back the same
// reference, which would otherwise keep the collection alive for good.
void CPlaybackAgentsCollection::ReleaseTask(IScheduler*, uintptr_t c1, uintptr_t) {
    reinterpret_cast<CPlaybackAgentsCollection*>(c1)->Release();
}

// Disarms the agent's timeout, runs the command, then arms a fresh timeout. The result is false
// for an unknown command type, a missing host, a failed creation or a refused operation, but true
// when the command names an agent that no longer exists.
bool CPlaybackAgentsCollection::HandlePlaybackCommand(const SCaptureDeviceCommand& command,
                                                      int32_t iDeliveryMode) {
    TRACE_FRAME("PAC::HPC");
    CStickyPtr<IPlaybackHost> host;
    {
        CMutualExclusionLock lock(m_mutex);
        host = m_pHost;
    }
    if (!host) return false;
    IScheduler* pStorage = host->GetPlaybackStorageScheduler();
    // Id 0 stands for "no agent": zero and negative indexes map to it, and ids handed out by
    // CreateAgent are counted up before use.
    const uint32_t id = command.Index > 0 ? static_cast<uint32_t>(command.Index) : 0;
    // The old timeout goes first, so that it cannot fire and close the agent in the middle of this
    // command. The id is erased only if a task was really removed; if the timeout is already
    // running, it erases the id itself.
    if (id > 0 && pStorage != nullptr &&
        pStorage->RemoveTaskWithContexts(nullptr, &TimeoutTask, reinterpret_cast<uintptr_t>(this), id)) {
        CMutualExclusionLock lock(m_mutex);
        m_timeouts.erase(id);
    }

    // Holds a reference for the rest of the call, so the agent object stays valid even if another
    // thread takes it out of the register. It also decides below whether a timeout is armed.
    CStickyPtr<CPlaybackAgent> agent;
    bool result = true;
    switch (command.Type) {
        case kCommandInitializePlayback:
            if (CreateNewAgent(command, iDeliveryMode, agent) != nullptr)
                agent->SendInformationMessage();
            else
                result = false;
            break;
        case kCommandInitializeAbstractPlayback: {
            SMonitorMessage notFound;
            bool filled = false;
            if (CreateAgentForAbstractPlayback(command, iDeliveryMode, agent, &notFound, &filled) !=
                nullptr) {
                agent->SendInformationMessage();
            } else {
                result = false;
                // The message is filled only when the search ran and found nothing playable.
                // Failures before the search, such as a reached agent limit or an unusable time,
                // are reported through the result alone.
                if (filled) host->DistributePlaybackMessage(notFound);
            }
            break;
        }
        case kCommandClosePlayback:
            DeleteAgent(id);
            // Leaves before the timeout is armed again, as there is no agent left to expire.
            // Closing an unknown id counts as success too.
            return true;
        case kCommandStartPlayback:
        case kCommandStopPlayback:
        case kCommandSetPlaybackPosition:
        case kCommandPausePlayback:
        case kCommandPlaybackSetAlive:
        case kCommandSetPlaybackFrameRate:
        case kCommandSetPlaybackSpeed:
        case kCommandPlaybackNextMediaFile:
        case kCommandSetPlaybackTime:
        case kCommandResendPlaybackPacket:
            // A monitor may still send commands after its agent has expired; that is no error, and
            // no timeout is armed for it.
            if (GetAgent(id, agent) == nullptr) return true;
            switch (command.Type) {
                case kCommandStartPlayback:
                    agent->Start(command.CommandIndex, command.ResetBuffer);
                    break;
                case kCommandStopPlayback:
                    agent->Stop(command.CommandIndex);
                    break;
                case kCommandSetPlaybackPosition:
                    // The sign is checked before the cast, because -1 as an unsigned entry number
                    // would become the largest 64-bit value.
                    result = command.Position >= 0 &&
                             agent->SetPosition(command.CommandIndex, static_cast<uint64_t>(command.Position),
                                                command.ResetBuffer);
                    break;
                case kCommandPausePlayback:
                    agent->Pause(command.CommandIndex);
                    break;
                case kCommandSetPlaybackFrameRate:
                    agent->SetFrameRate(command.FrameRate);
                    break;
                case kCommandSetPlaybackSpeed:
                    result = agent->SetSpeed(command.Speed);
                    break;
                case kCommandPlaybackNextMediaFile:
                    result = agent->SwitchToNextMediaFile(command.CommandIndex);
                    break;
                case kCommandSetPlaybackTime:
                    // FindTime takes no command index, so the index has to be stored in the agent
                    // beforehand.
                    agent->SetCommandIndex(command.CommandIndex);
                    result = agent->FindTime(command.TimeValue);
                    break;
                case kCommandResendPlaybackPacket:
                    result = false;  // packets are not kept for a resend
                    break;
                // The keep-alive command ends here: it does nothing to the agent, and its whole
                // effect is the renewed timeout below.
                default:
                    break;
            }
            break;
        default:
            return false;
    }
    // Reached even when the operation was refused, so a rejected speed or position still extends
    // the agent's life.
    if (agent && pStorage != nullptr) {
        // An agent lives 60 s after the last command that named it.
        AddRef();
        {
            CMutualExclusionLock lock(m_mutex);
            // The reference and the id are both in place before scheduling, because the task may
            // run on another thread before Schedule returns, and it erases the one and releases
            // the other.
            m_timeouts.insert(agent->GetId());
        }
        // A task that was not accepted will call neither TimeoutTask nor ReleaseTask, so its
        // reference is given back here.
        if (!pStorage->Schedule(kAgentTimeoutUs, "playback timeout", nullptr, &TimeoutTask, &ReleaseTask,
                                reinterpret_cast<uintptr_t>(this), agent->GetId()))
            Release();
    }
    return result;
}

// Shared last step of both ways to create an agent. The lock is held to take the settings and
// again to register, but not during Init, which opens and reads files. The agent enters the
// register only after Init succeeded and it was positioned, so GetAgent cannot hand out a
// half-opened one.
CPlaybackAgent* CPlaybackAgentsCollection::CreateAgent(const SCaptureDeviceCommand& command,
                                                       int32_t iDeliveryMode, const std::u16string& directory,
                                                       const std::u16string& fullPath,
                                                       int32_t iPositionSeconds,
                                                       CStickyPtr<CPlaybackAgent>& holder) {
    CStickyPtr<IPlaybackHost> host;
    SPlaybackAgentSettings settings;
    {
        CMutualExclusionLock lock(m_mutex);
        if (!m_pHost) return nullptr;
        // A negative limit means no limit, and 0 refuses every agent. The sign test must come
        // first, since the cast would turn -1 into a huge number.
        if (m_iMaxAgents >= 0 && m_agents.size() >= static_cast<size_t>(m_iMaxAgents)) return nullptr;
        host = m_pHost;
        // A failed Init uses up its id; ids need only be distinct, not consecutive.
        settings.AgentId = ++m_dwLastId;
        settings.MaxPacketDataSize = m_iMaxPacketDataSize;
    }
    settings.CommandDeviceId = command.DeviceID;
    settings.MonitorsChain = command.MonitorsChain;
    settings.StorageHostType = command.GetStorageHostType();
    settings.DeliveryMode = iDeliveryMode;
    settings.SendLocations = command.SendLocations;
    CStickyPtr<CPlaybackAgent> agent = MakeSticky<CPlaybackAgent>(host.Get(), settings);
    if (!agent->Init(directory, fullPath, command.Name)) {
        agent->Close();
        return nullptr;
    }
    // A negative value means no start time was requested. In that case, or when FindTime cannot
    // reach the time, for example in a ".index" recording, playback begins at entry 0 instead of
    // failing.
    if (iPositionSeconds < 0 || !agent->FindTime(iPositionSeconds)) agent->SetPosition(-1, 0, true);
    {
        CMutualExclusionLock lock(m_mutex);
        // The lock was free while the files were opened, so the host may have been cleared
        // meanwhile. The agent is then closed rather than registered.
        if (!m_pHost) {
            agent->Close();
            return nullptr;
        }
        m_agents[settings.AgentId] = agent;
    }
    holder = agent;
    return holder.Get();
}

// Creates an agent for a recording that the command names by directory and file name. An empty
// directory is allowed and means the storage root itself. The command's position is read as
// seconds from the start here, not as an index entry.
CPlaybackAgent* CPlaybackAgentsCollection::CreateNewAgent(const SCaptureDeviceCommand& command,
                                                          int32_t iDeliveryMode,
                                                          CStickyPtr<CPlaybackAgent>& holder) {
    TRACE_FRAME("PAC::CNA");
    // The directory and the name come from the peer: they must stay below the storage root.
    if ((!command.Directory.empty() && !IsSafeRelativePath(command.Directory)) ||
        !IsPlainFileName(command.Name))
        return nullptr;
    CStickyPtr<IPlaybackHost> host;
    {
        CMutualExclusionLock lock(m_mutex);
        host = m_pHost;
    }
    if (!host) return nullptr;
    const std::u16string root = host->GetPlaybackRoot(command.StorageSource);
    if (root.empty()) return nullptr;
    const int64_t position = command.Position;
    // Positions that do not fit 32 bits are passed as -1, which starts at entry 0, so the cast
    // cannot wrap into some other time.
    return CreateAgent(command, iDeliveryMode, command.Directory, JoinFolder(root, command.Directory),
                       position >= 0 && position <= INT32_MAX ? static_cast<int32_t>(position) : -1, holder);
}

// Finds the recording by source device, channels and point in time instead of by name. It reads
// the summary of each ".mfd" file in the folder for that time and opens the first one that matches
// and initializes. `*pbFilled` becomes true only at the end, once the "not found" message is
// complete.
CPlaybackAgent* CPlaybackAgentsCollection::CreateAgentForAbstractPlayback(
    const SCaptureDeviceCommand& command, int32_t iDeliveryMode, CStickyPtr<CPlaybackAgent>& holder,
    SMonitorMessage* pNotFound, bool* pbFilled) {
    TRACE_FRAME("PAC::CAAP");
    *pbFilled = false;
    CStickyPtr<IPlaybackHost> host;
    {
        CMutualExclusionLock lock(m_mutex);
        host = m_pHost;
        // CreateAgent checks the limit as well; testing it here avoids scanning folders for an
        // agent that would be refused.
        if (m_iMaxAgents >= 0 && m_agents.size() >= static_cast<size_t>(m_iMaxAgents)) return nullptr;
    }
    if (!host) return nullptr;
    SDateTime target;
    // The time text wins when it parses. Otherwise TimeValue counts seconds back from the host's
    // local time: 90 at 12:00:00 gives 11:58:30. Values below 1 are refused.
    if (!ParseDateTime(command.TimeText, &target)) {
        if (command.TimeValue < 1) return nullptr;
        SDateTime now;
        host->GetPlaybackLocalTime(&now);
        target.FromUnixTime(now.ToUnixTime() - command.TimeValue);
    }
    std::vector<int32_t> purposes;
    // Source 0 searches both places, downloads first. Any other unlisted value leaves the list
    // empty, so the search goes straight to the "not found" message.
    if (command.StorageSource == 0)
        purposes = {kPurposeDownloads, kPurposeRecordings};
    else if (command.StorageSource == kPurposeRecordings)
        purposes = {kPurposeRecordings};
    else if (command.StorageSource == kPurposeDownloads)
        purposes = {kPurposeDownloads};
    const int64_t targetSeconds = target.ToUnixTime();
    for (int32_t purpose : purposes) {
        const std::u16string folder =
            host->GetRecordingFolderForTime(purpose, command.SourceDeviceID, target);
        const std::u16string root = host->GetPlaybackRoot(purpose);
        if (folder.empty() || root.empty()) continue;
        std::vector<std::u16string> names;
        ListFiles(folder, u".mfd", &names);
        for (const std::u16string& file : names) {
            // Cuts the four characters of ".mfd"; the summary reader and CreateAgent take the name
            // without its extension.
            const std::u16string base = file.substr(0, file.size() - 4);
            int32_t type = 0, duration = 0, deviceId = 0, video = -1, audio = -1;
            bool local = false;
            std::u16string start, end, extension;
            if (!CMediaRecorder::GetMediaFileSummary(folder + base, &type, &start, &end, &duration,
                                                     &extension, &deviceId, &video, &audio, &local))
                continue;
            if (deviceId != command.SourceDeviceID) continue;
            // A negative channel in the command accepts any channel. The summary's own channels
            // start as -1, so a file that reports none fails a request for a specific one.
            if (command.VideoChannel >= 0 && video != command.VideoChannel) continue;
            if (command.AudioChannel >= 0 && audio != command.AudioChannel) continue;
            SDateTime startTime;
            if (!ParseDateTime(start, &startTime)) continue;
            const int64_t startSeconds = startTime.ToUnixTime();
            // The target must lie strictly inside the recording: with a start of 1000 and a
            // duration of 60, targets 1001 to 1059 match.
            if (!(startSeconds < targetSeconds && startSeconds + duration > targetSeconds)) continue;
            SCaptureDeviceCommand initialize = command;
            initialize.Type = kCommandInitializePlayback;
            initialize.Name = base;
            initialize.StorageSource = purpose;
            // The directory as the monitor knows it: the folder below the purpose's root.
            std::u16string relative =
                folder.size() > root.size() ? folder.substr(root.size()) : std::u16string();
            while (!relative.empty() && (relative.front() == u'/' || relative.front() == u'\\'))
                relative.erase(0, 1);
            initialize.Directory = relative;
            const int64_t offset = SecondsOfDay(target) - SecondsOfDay(startTime);
            // A candidate that cannot be opened does not end the search; the next file, and then
            // the next purpose, is tried.
            if (CreateAgent(initialize, iDeliveryMode, relative, folder,
                            static_cast<int32_t>(std::max<int64_t>(offset, 0)), holder) != nullptr)
                return holder.Get();
        }
    }
    // Echoes the request's own values, so that the monitor can tell which request failed.
    pNotFound->Clear();
    pNotFound->Type = kMonitorMessageAbstractPlaybackNotFound;
    pNotFound->MonitorsChain = command.MonitorsChain;
    pNotFound->Index = command.Index;
    pNotFound->StorageSource = command.StorageSource;
    pNotFound->StorageHostType = command.GetStorageHostType();
    pNotFound->StartingTime = command.TimeText;
    pNotFound->NumberOfSeconds = command.TimeValue;
    pNotFound->SourceDeviceID = command.SourceDeviceID;
    *pbFilled = true;
    return nullptr;
}

// The reference is copied into the holder under the lock, so the returned pointer stays valid for
// as long as the caller keeps the holder, even if the agent is deleted meanwhile.
CPlaybackAgent* CPlaybackAgentsCollection::GetAgent(uint32_t dwId, CStickyPtr<CPlaybackAgent>& holder) {
    CMutualExclusionLock lock(m_mutex);
    auto it = m_agents.find(dwId);
    if (it == m_agents.end()) return nullptr;
    holder = it->second;
    return holder.Get();
}

// Whoever erases the entry closes the agent. If a timeout and a close command meet, the second
// finds nothing and returns false, so Close is not called twice from here.
bool CPlaybackAgentsCollection::DeleteAgent(uint32_t dwId) {
    CStickyPtr<CPlaybackAgent> agent;
    {
        CMutualExclusionLock lock(m_mutex);
        auto it = m_agents.find(dwId);
        if (it == m_agents.end()) return false;
        agent = it->second;
        m_agents.erase(it);
    }
    agent->Close();
    return true;
}

// Stores the size for agents created later and passes it to the present ones. They are called from
// a copied list, outside the collection's lock, and the copied references keep them valid.
void CPlaybackAgentsCollection::SetMaxPacketDataSize(int32_t iSize) {
    std::vector<CStickyPtr<CPlaybackAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        m_iMaxPacketDataSize = iSize;
        for (auto& entry : m_agents) agents.push_back(entry.second);
    }
    for (auto& agent : agents) agent->SetMaxPacketDataSize(iSize);
}

int32_t CPlaybackAgentsCollection::GetMaxPacketDataSize() {
    CMutualExclusionLock lock(m_mutex);
    return m_iMaxPacketDataSize;
}

// Affects only later creations; agents above a lowered limit keep playing.
void CPlaybackAgentsCollection::SetMaxAgents(int32_t iCount) {
    CMutualExclusionLock lock(m_mutex);
    m_iMaxAgents = iCount;
}

size_t CPlaybackAgentsCollection::GetAgentCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_agents.size();
}

// Swapping empties the register in one step, so commands arriving while the agents are being
// closed no longer find them. Timeouts stay armed and would later find no agent.
void CPlaybackAgentsCollection::StopAllPlaybacks() {
    std::map<uint32_t, CStickyPtr<CPlaybackAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        agents.swap(m_agents);
    }
    for (auto& entry : agents) entry.second->Close();
}

// Closes the agents, removes the armed timeouts and finally drops the host. The host has to go
// last because its storage scheduler is needed to remove the timeouts. A second call, such as the
// destructor's, finds empty sets and no host and does nothing.
void CPlaybackAgentsCollection::ReleaseAllResources() {
    StopAllPlaybacks();
    CStickyPtr<IPlaybackHost> host;
    {
        CMutualExclusionLock lock(m_mutex);
        host = m_pHost;
    }
    if (IScheduler* pStorage = host ? host->GetPlaybackStorageScheduler() : nullptr) {
        // Each removal releases the timeout's reference; the caller still holds one.
        std::set<uint32_t> timeouts;
        {
            CMutualExclusionLock lock(m_mutex);
            // The ids are moved out so that the lock is free during the removals, which call back
            // into ReleaseTask.
            timeouts.swap(m_timeouts);
        }
        for (uint32_t id : timeouts)
            pStorage->RemoveTaskWithContexts(nullptr, &TimeoutTask, reinterpret_cast<uintptr_t>(this), id);
    }
    CMutualExclusionLock lock(m_mutex);
    m_pHost = nullptr;
}
