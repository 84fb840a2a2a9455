#include "recording/FileUploadAgent.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "foundation/MimeTypes.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/StoredFileCache.h"
#include "recording/StoredFilePath.h"

// A file held in memory has no descriptor: it must never be sent as file ranges.
static_assert(CStoredFileCache::kMaxFileSize <= CFileUploadAgent::kCopiedBodyLimit,
              "files kept in memory go as bytes");

namespace {

constexpr int32_t kKindRecordings = 1;
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

}  // namespace

CFileUploadAgent::CFileUploadAgent()
    : m_taskStep(this, &CFileUploadAgent::TaskAction, &CFileUploadAgent::ReleaseTaskReference),
      m_taskActivity(this, &CFileUploadAgent::ActivityCheck, &CFileUploadAgent::ReleaseTaskReference) {}

CFileUploadAgent::~CFileUploadAgent() {
    // Every queued task and file range holds a reference: none is queued any more. The conversation
    // forgot the agent in DetachConnectionContext (Close), which its owner ran before the last
    // reference went. The file closes with its holder's last reference.
}

bool CFileUploadAgent::SetProtocol(int32_t iProtocol) {
    CMutualExclusionLock lock(m_mutex);
    if (iProtocol != kProtocolHTTP && iProtocol != kProtocolBinary) return false;
    m_iProtocol = iProtocol;
    return true;
}

int32_t CFileUploadAgent::GetProtocol() const {
    CMutualExclusionLock lock(m_mutex);
    return m_iProtocol;
}

void CFileUploadAgent::SetHost(IFileTransferHost* pHost) {
    CMutualExclusionLock lock(m_mutex);
    m_pHost = pHost;
    m_pStorageScheduler = CStickyPtr<IScheduler>(pHost != nullptr ? pHost->GetStorageScheduler() : nullptr);
    m_pTaskScheduler = CStickyPtr<IScheduler>(pHost != nullptr ? pHost->GetTaskScheduler() : nullptr);
}

void CFileUploadAgent::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock lock(m_mutex);
    m_pLogger = CStickyPtr<IXMLLogger>(pLogger);
}

void CFileUploadAgent::SetCloseCallback(CloseCallback pfnCallback, uintptr_t context) {
    CMutualExclusionLock lock(m_mutex);
    m_pfnClose = pfnCallback;
    m_closeContext = context;
}

void CFileUploadAgent::SetMaxIdleTime(int64_t llMicroseconds, bool bCheckNow) {
    TRACE_FRAME("FUA::SMIT");
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_mutex);
        m_llMaxIdleTime = llMicroseconds;
        m_bActivityCheckDeferred = !bCheckNow && llMicroseconds > 0;
        if (m_bActivityCheckDeferred) return;
        scheduler = m_pStorageScheduler;
    }
    if (llMicroseconds <= 0) return;
    ScheduleActivityCheck(scheduler.Get(), llMicroseconds / kIdleTicksToClose);
}

void CFileUploadAgent::ScheduleActivityCheck(IScheduler* pScheduler, int64_t llDelay) {
    if (pScheduler == nullptr) return;
    {
        CMutualExclusionLock lock(m_mutex);
        m_bActivityCheckDeferred = false;
        m_bActivityCheckMade = true;
    }
    pScheduler->RemoveTask(&m_taskActivity, nullptr);
    AddRef();
    if (!pScheduler->Schedule(llDelay, "file upload activity check", &m_taskActivity, nullptr, nullptr, 0, 0))
        Release();
}

int64_t CFileUploadAgent::GetMaxIdleTime() const {
    CMutualExclusionLock lock(m_mutex);
    return m_llMaxIdleTime;
}

void CFileUploadAgent::SetWebContext(CMessagingConnectionContext* pContext) {
    DetachConnectionContext();
    // Counted before the agent's lock is taken (see BorrowContextLocked).
    CStickyPtr<CMessagingConnectionContext> holder(pContext);
    CStickyPtr<CMessagingConnectionContext> old;
    {
        CMutualExclusionLock lock(m_mutex);
        // A detached conversation still borrowed (a block being written) keeps its holder until the
        // borrow ends; the collection binds only new agents, so this is not expected to happen.
        if (m_iContextBorrows > 0) return;
        old = std::move(m_pWebContext);
        m_pWebContext = std::move(holder);
        m_bDetached = false;
    }
    if (pContext != nullptr) pContext->SetWebClientAgent(this);
}

CMessagingConnectionContext* CFileUploadAgent::BorrowContextLocked() {
    if (!m_pWebContext || m_bDetached) return nullptr;
    ++m_iContextBorrows;
    return m_pWebContext.Get();
}

void CFileUploadAgent::EndBorrowAndDropLocked() {
    CStickyPtr<CMessagingConnectionContext> dropped = EndBorrowLocked();
    if (!dropped) return;
    // Detached while the conversation was called: the holder goes once the lock is released.
    m_mutex.Unlock();
    dropped = CStickyPtr<CMessagingConnectionContext>();
    m_mutex.Lock();
}

CStickyPtr<CMessagingConnectionContext> CFileUploadAgent::EndBorrowLocked() {
    if (m_iContextBorrows > 0) --m_iContextBorrows;
    if (m_iContextBorrows == 0 && m_bDetached) return std::move(m_pWebContext);
    return CStickyPtr<CMessagingConnectionContext>();
}

bool CFileUploadAgent::IsServing(CMessagingConnectionContext* pContext) {
    CMutualExclusionLock lock(m_mutex);
    if (pContext == nullptr) return false;
    if (m_iProtocol == kProtocolBinary) return m_dwContextId != 0 && m_dwContextId == pContext->GetContextId();
    return !m_bDetached && m_pWebContext.Get() == pContext;
}

bool CFileUploadAgent::Open(int32_t iKind, const std::u16string& wstrDirectory,
                            const std::u16string& wstrName) {
    TRACE_FRAME("FUA::Open");
    IFileTransferHost* pHost = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        m_iIdleTicks = 0;
        pHost = m_pHost;
    }
    if (pHost == nullptr) return false;
    const std::u16string root = pHost->GetFileTransferFolder(iKind);
    std::u16string path;
    // The names are checked here; where the opened file really lies is checked once it is open.
    if (root.empty() || !ResolveStoredPath(root, wstrDirectory, wstrName, false, &path)) {
        LogOutsideRoot(wstrDirectory, wstrName);
        return false;
    }
    return OpenCheckedPath(iKind, root, path, wstrDirectory, wstrName);
}

bool CFileUploadAgent::OpenCheckedPath(int32_t iKind, const std::u16string& root, const std::u16string& path,
                                       const std::u16string& wstrDirectory, const std::u16string& wstrName) {
    IFileTransferHost* pHost = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        m_iIdleTicks = 0;
        pHost = m_pHost;
    }
    if (pHost == nullptr || root.empty() || path.empty()) return false;
    if (iKind == kKindRecordings && pHost->IsRecorderWritingFile(path)) {
        CMutualExclusionLock lock(m_mutex);
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Refusing to upload a file currently recording.");
            log.AddParameter(u"Directory", wstrDirectory);
            log.AddParameter(u"Name", wstrName);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    CMutualExclusionLock lock(m_mutex);
    // The same file again: an open descriptor reads it as it stands; contents held in memory are
    // looked at again below (the file may have changed since).
    if (path == m_wstrPath && IsFileOpenLocked() && !m_pFile->File().HoldsContents()) return true;
    ResetWindowLocked();
    // A file that queued ranges still hold stays theirs: this open gets a holder of its own.
    if (!m_pFile || m_pFile->GetRefCount() > 1) m_pFile = new AutoDeleteThreadObjectImpl<CSharedFileAccess>();
    CFileAccess& file = m_pFile->File();
    std::u16string extension;
    GetFileExtension(wstrName, extension);
    m_wstrExtension = extension.empty() ? extension : extension.substr(1);
    // One check of the path per request, made by the open itself: below a root without links, a path
    // without links lies inside the root. A path with a link (or a root with one) is opened as it is
    // and the file the system opened (every link resolved) must lie inside the kind's root, so a link
    // that leads out of it is refused; either way nothing can swap the path between check and open.
    bool bOpened = false;
    bool bLinked = true;
    if (IsStoredRootWithoutLinks(root)) {
        // A small file that has not changed since an open without links read it comes from memory:
        // the path still names that very file (device and inode) and no link ends it.
        bOpened = CStoredFileCache::Shared().OpenWithoutLinks(path, file);
        bLinked = !bOpened && (file.GetLastError() == ELOOP || file.GetLastError() == ENOSYS);
    }
    if (bLinked) {
        bOpened = file.Open(path, CFileAccess::kModeRead, true);
        std::string resolved;
        if (bOpened && (!file.GetOpenPath(resolved) || !IsResolvedPathInsideRoot(root, resolved))) {
            file.Close();
            bOpened = false;
            LogOutsideRootLocked(wstrDirectory, wstrName);
        }
    }
    if (bOpened) {
        m_wstrName = wstrName;
        m_wstrPath = path;
        m_llOffset = 0;
        m_iPendingBytes = 0;
        m_bFileRanges = false;
        m_bFileShrank = false;
        m_bJustOpened = true;
        m_llFileSize = static_cast<int64_t>(file.GetSizeAtOpen());  // read with the lock held
        return true;
    }
    m_wstrExtension.clear();
    m_wstrPath.clear();
    m_llOffset = 0;
    m_llFileSize = 0;
    return false;
}

bool CFileUploadAgent::SetUploadLocation(int64_t llOffset, int64_t llSize) {
    TRACE_FRAME("FUA::SUL");
    CMutualExclusionLock lock(m_mutex);
    if (!IsFileOpenLocked()) {
        LogText(kLogLevelFailure, u"Invalid file");
        return false;
    }
    const bool bBinary = m_iProtocol == kProtocolBinary;
    // A running binary step may be reading the file: it keeps the size it knows until it ends.
    CFileAccess& file = m_pFile->File();
    // Right after Open the size it read is current and the position is the file's start.
    const bool bJustOpened = m_bJustOpened;
    m_bJustOpened = false;
    if (!(bBinary && m_bStepRunning) && !bJustOpened) m_llFileSize = static_cast<int64_t>(file.GetSize());
    if (llOffset < 0 || llOffset > m_llFileSize) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"File upload offset exceeds file size");
            log.AddParameter(u"Path", m_wstrPath);
            log.AddParameter(u"Offset", llOffset);
            log.AddParameter(u"Size", m_llFileSize);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    if (bBinary) {
        // Blocks in flight inside the new range go again first; the others are done with.
        const int64_t llEnd = llSize > 0 ? llOffset + llSize : m_llFileSize;
        for (size_t i = 0; i < m_inFlight.size();) {
            SUploadFileBlock& block = m_blocks[static_cast<size_t>(m_inFlight[i])];
            if (block.llOffset >= llOffset && block.llOffset + block.iLength <= llEnd) {
                block.bResend = true;
                ++i;
            } else {
                ReleaseSlotLocked(m_inFlight[i]);
            }
        }
        m_bAllSentNotified = false;
        // The step positions the file before each read.
    } else if (bJustOpened ? llOffset != 0 : (llOffset != m_llOffset || file.GetPosition() != llOffset)) {
        if (!file.SetPosition(llOffset)) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"Set file position failure in upload agent");
                log.AddParameter(u"Path", m_wstrPath);
                log.AddParameter(u"Offset", llOffset);
                log.AddParameter(u"Size", m_llFileSize);
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            return false;
        }
    }
    m_llOffset = llOffset;
    m_llFirstOffset = llOffset;
    m_iPendingBytes = 0;
    m_bFileShrank = false;
    m_llRemaining = m_llFileSize - llOffset;
    if (llSize > 0 && llSize < m_llRemaining) m_llRemaining = llSize;
    m_bPartialContent = m_llRemaining < m_llFileSize;
    return true;
}

std::string CFileUploadAgent::BuildHeaderLocked(bool bClosing) const {
    // Appended piece by piece (a formatted print cost more than the rest of the header's making).
    const auto appendDecimal = [](std::string& text, long long value) {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        text.append(digits, end.ptr);
    };
    std::string header;
    header.reserve(kMaxHeaderSize);
    if (m_bPartialContent) {
        header += "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ";
        appendDecimal(header, m_llFirstOffset);
        header += '-';
        appendDecimal(header, m_llFirstOffset + m_llRemaining - 1);
        header += '/';
        appendDecimal(header, m_llFileSize);
        header += "\r\n";
    } else {
        header += "HTTP/1.1 200 OK\r\n";
    }
    header += "Server: QVX\r\n";
    // A conversation that closes after this reply says so (RFC 9112 section 9.6).
    if (bClosing) {
        header += "Connection: close\r\n";
    } else {
        header += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
        appendDecimal(header, static_cast<int>(m_llMaxIdleTime / kMicrosecondsPerSecond));
        header += "\r\n";
    }
    // Only a known extension gives a type, and every known one is short ASCII: any other has none, so
    // the extension is looked up from its ASCII letters without a conversion.
    std::string contentType;
    char ascii[16];
    const size_t length = m_wstrExtension.size();
    bool bAscii = length > 0 && length <= sizeof ascii;
    for (size_t i = 0; bAscii && i < length; ++i) {
        bAscii = m_wstrExtension[i] < 0x80;
        ascii[i] = static_cast<char>(m_wstrExtension[i]);
    }
    header += "Content-Type: ";
    if (bAscii && GetMimeTypeByExtension(ascii, length, contentType)) header += contentType;
    header += "\r\nAccept-Ranges: bytes\r\nContent-Length: ";
    appendDecimal(header, m_llRemaining);
    header += "\r\n\r\n";
    if (header.size() >= static_cast<size_t>(kMaxHeaderSize)) return std::string();
    return header;
}

bool CFileUploadAgent::SendHTTPHeader() {
    TRACE_FRAME("FUA::SHTTPH");
    std::string header;
    CMessagingConnectionContext* pContext = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        pContext = BorrowContextLocked();
        header = BuildHeaderLocked(pContext != nullptr && pContext->IsClosingAfterReply());
    }
    const bool bSent = pContext != nullptr && !header.empty() &&
                       pContext->SendRawData(header.data(), static_cast<int32_t>(header.size()));
    CStickyPtr<CMessagingConnectionContext> dropped;
    {
        CMutualExclusionLock lock(m_mutex);
        if (pContext != nullptr) dropped = EndBorrowLocked();
        if (!bSent) m_bActive = false;
    }
    return bSent;
}

uint8_t* CFileUploadAgent::EnsureBufferLocked(int32_t iSize) {
    // Sized to what is sent and never zero-filled: every byte handed on was read from the file first.
    if (m_iBufferSize < iSize) {
        m_buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(iSize));
        m_iBufferSize = iSize;
    }
    return m_buffer.get();
}

bool CFileUploadAgent::SendHeaderWithFirstBlock() {
    std::string header;
    CMessagingConnectionContext* pContext = nullptr;
    int32_t iAsked = 0;
    int64_t llBody = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        pContext = BorrowContextLocked();
        header = BuildHeaderLocked(pContext != nullptr && pContext->IsClosingAfterReply());
        if (pContext != nullptr && !header.empty() && !m_bStepRunning && !m_bStepScheduled) {
            llBody = m_llRemaining;
            iAsked = static_cast<int32_t>(std::min<int64_t>(m_llRemaining, kHTTPBlockSize));
            // The buffer and the file are the step's: none runs before this one is scheduled, and Close
            // leaves the file to the reader while this mark is set.
            if (iAsked > 0) m_bStepRunning = true;
        }
    }
    if (pContext == nullptr || header.empty() || iAsked == 0) {
        // Nothing to read (an empty range) or nothing to send it on: the header goes alone.
        if (pContext != nullptr) {
            CStickyPtr<CMessagingConnectionContext> dropped;
            CMutualExclusionLock lock(m_mutex);
            dropped = EndBorrowLocked();
        }
        return SendHTTPHeader();
    }
    const int32_t iHeader = static_cast<int32_t>(header.size());
    // A small body is cheaper read into the header's write (one system call) than sent as a range
    // behind it (a write and a sendfile).
    if (llBody > kCopiedBodyLimit && pContext->AcceptsFileRanges()) {
        // The header goes as bytes, the body as ranges of the file behind it.
        const bool bHeaderSent = pContext->SendRawData(header.data(), iHeader);
        CStickyPtr<CMessagingConnectionContext> dropped;
        CMutualExclusionLock lock(m_mutex);
        int32_t iResult = srWouldNotTake;
        if (bHeaderSent && m_iState != stClosed) {
            m_bFileRanges = true;
            iResult = SendNextRangeLocked();
            // A conversation that stopped taking ranges meanwhile gets the bytes from the step.
            if (iResult == srRangesRefused) m_bFileRanges = false;
        }
        dropped = EndBorrowLocked();
        m_bStepRunning = false;
        if (m_iState == stClosed) m_pFile = nullptr;  // closed meanwhile: the file was left to this step
        if (!bHeaderSent) m_bActive = false;
        return bHeaderSent;
    }
    // A write that fits (a small file's header and whole body) is put together on the stack: the
    // connection copies it, so a reply that goes in one write allocates no buffer.
    constexpr int32_t kStackWrite = kMaxHeaderSize + kCopiedBodyLimit;
    uint8_t stackWrite[kStackWrite];  // not zero-filled: every byte handed on is written first
    uint8_t* pWrite = stackWrite;
    CFileAccess* pFile = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        if (iHeader + iAsked > kStackWrite) pWrite = EnsureBufferLocked(iHeader + iAsked);
        std::memcpy(pWrite, header.data(), header.size());
        pFile = &m_pFile->File();  // kept while this step's mark is set
    }
    // Read with the lock released, like the step does.
    const int32_t iRead = pFile->Read(pWrite + iHeader, iAsked);
    const bool bReadFailed = iRead <= 0 || iRead > iAsked;
    // The header and the first block leave in one write; a file that cannot be read gets its header
    // alone and the transfer ends.
    const bool bSent = pContext->SendRawData(pWrite, iHeader + (bReadFailed ? 0 : iRead));
    CStickyPtr<CMessagingConnectionContext> dropped;
    CMutualExclusionLock lock(m_mutex);
    dropped = EndBorrowLocked();
    m_bStepRunning = false;
    if (m_iState == stClosed) m_pFile = nullptr;  // closed meanwhile: the file was left to this read
    if (!bSent) {
        m_bActive = false;
        return false;
    }
    if (bReadFailed) {
        LogText(kLogLevelNormal, u"File Upload: cannot read file");
        m_llRemaining = 0;
        return true;
    }
    m_llOffset += iRead;
    m_llRemaining = iRead < iAsked ? 0 : m_llRemaining - iRead;  // a file that came short ends here
    CountSentLocked(iRead);
    return true;
}

void CFileUploadAgent::CountSentLocked(int32_t iLength) {
    // A connection that ended while the block was written (HandleConnectionTermination) keeps the
    // idle count it set, so the agent still goes at the next activity check.
    if (m_bActive) m_iIdleTicks = 0;
    m_qwBytesSent += static_cast<uint64_t>(iLength);
    m_qwBytesThisSecond += static_cast<uint64_t>(iLength);
    if (m_llRemaining == 0 && m_iRangesQueued == 0 && !m_bFileShrank &&
        IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage log(u"HTTP file upload done");
        log.AddParameter(u"i", m_iIndex);
        log.AddParameter(u"filename", m_wstrName);
        log.Log(m_pLogger.Get(), kLogLevelDetail);
    }
}

bool CFileUploadAgent::StartUpload() {
    TRACE_FRAME("FUA::StUp");
    {
        CMutualExclusionLock lock(m_mutex);
        if ((m_iProtocol != kProtocolHTTP && m_iProtocol != kProtocolBinary) || !IsFileOpenLocked()) return false;
        if (m_iState == stRunning && m_bActive) return true;
        m_iState = stRunning;
        m_bActive = true;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
            CXMLLogMessage log(u"Start HTTP file upload agent");
            log.AddParameter(u"index", m_iIndex);
            log.AddParameter(u"Web-Context",
                             m_pWebContext ? m_pWebContext->GetContextId() : 0u);  // not counted
            log.AddParameter(u"File", m_wstrName);
            log.AddParameter(u"Offset", m_llOffset);
            log.AddParameter(u"Size", m_llFileSize);
            log.Log(m_pLogger.Get(), kLogLevelDetail);
        }
    }
    if (GetProtocol() == kProtocolBinary) return StartBinaryUpload();
    if (!SendHeaderWithFirstBlock()) return false;
    bool bEmpty = false;
    CStickyPtr<IScheduler> checkNow;  // a deferred activity check, now that the transfer goes on
    int64_t llCheckDelay = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_llRemaining == 0) {
            // Everything went with the header (an empty range: Content-Length 0 alone), or the file
            // could not be read after it.
            FinishLocked();
            bEmpty = true;
        } else if (m_bActivityCheckDeferred) {
            checkNow = m_pStorageScheduler;
            llCheckDelay = m_llMaxIdleTime / kIdleTicksToClose;
        }
    }
    if (bEmpty) {
        DetachConnectionContext();
        return true;
    }
    // Scheduled before the step, whose end may ask for an earlier check (the transfer done).
    if (checkNow) ScheduleActivityCheck(checkNow.Get(), llCheckDelay);
    CMutualExclusionLock lock(m_mutex);
    if (!ScheduleStepLocked("start upload")) {
        m_bActive = false;
        return false;
    }
    return true;
}

bool CFileUploadAgent::ScheduleStepLocked(const char* szName) {
    if (!m_pStorageScheduler || m_bStepScheduled) return m_bStepScheduled;
    if (m_bStepRunning) {
        // The running step runs again when it ends instead of a second run beside it.
        m_bContinueRequested = true;
        return true;
    }
    AddRef();
    m_bStepEverScheduled = true;
    if (!m_pStorageScheduler->Schedule(0, szName, &m_taskStep, nullptr, nullptr, 0, 0)) {
        Release();
        return false;
    }
    m_bStepScheduled = true;
    return true;
}

void CFileUploadAgent::ContinueWithReadBlock() {
    TRACE_FRAME("FUA::CWRB");
    CMutualExclusionLock lock(m_mutex);
    // A finished or cut transfer keeps its idle count: the next activity check closes it.
    if (!m_bActive) return;
    m_iIdleTicks = 0;
    if (m_iState == stPaused && (m_llRemaining > 0 || m_iPendingBytes > 0)) {
        m_iState = stRunning;
        ScheduleStepLocked("read next http block");
    } else if (m_iState == stRunning) {
        m_bContinueRequested = true;
    }
}

void CFileUploadAgent::TaskAction(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule) {
    TRACE_FRAME("FUA::TA");
    bool bDetach = false;
    {
        CMutualExclusionLock lock(m_mutex);
        m_bStepScheduled = false;
        m_bStepRunning = true;
        if (m_iProtocol == kProtocolBinary) {
            m_bContinueRequested = false;
            if (m_bActive && m_iState == stRunning) BinaryStepLocked(pbReschedule);
            m_bStepRunning = false;
            if (!*pbReschedule && m_bContinueRequested && m_bActive && !m_bStepScheduled) {
                // A block was released while the step ran: go on instead of staying paused.
                m_iState = stRunning;
                *pbReschedule = true;
            }
            m_bContinueRequested = false;
            if (*pbReschedule) {
                m_bStepScheduled = true;
                return;  // keeps its reference for the next run
            }
            if (m_iState == stClosed) m_pFile = nullptr;
        } else if (!m_bActive || m_iState != stRunning) {
            // Falls through to drop the step's reference.
        } else {
            int32_t iResult = srSent;
            for (int32_t i = 0; i < kBlocksPerStep && iResult == srSent; ++i) iResult = SendNextBlock();
            if (!m_bActive || m_iState != stRunning) {
                // Closed or detached while a block was being written.
            } else if (iResult == srSent) {
                // More to send: run again at once, keeping the reference.
                m_bStepRunning = false;
                m_bStepScheduled = true;
                *pbReschedule = true;
                return;
            } else if (iResult == srNothingLeft || iResult == srCannotRead || iResult == srNoConnection) {
                FinishLocked();
                bDetach = true;
            } else if (m_bContinueRequested) {
                m_bContinueRequested = false;
                m_bStepRunning = false;
                m_bStepScheduled = true;
                *pbReschedule = true;
                return;
            } else {
                m_iState = stPaused;
            }
        }
        m_bStepRunning = false;
        // A Close during the step left the file to it (the step was reading it).
        if (m_iState == stClosed) m_pFile = nullptr;
    }
    if (bDetach) {
        DetachConnectionContext();
        // The transfer is over and its idle count at the limit: the activity check closes the agent
        // (and its file) now rather than a tenth of the timeout later.
        CStickyPtr<IScheduler> scheduler;
        {
            CMutualExclusionLock lock(m_mutex);
            scheduler = m_pStorageScheduler;
        }
        ScheduleActivityCheck(scheduler.Get(), 0);
    }
    Release();
}

int32_t CFileUploadAgent::SendNextBlock() {
    TRACE_FRAME("FUA::SNB");
    if (!m_pWebContext || m_bDetached) {
        LogText(kLogLevelNormal, u"File Upload: no connection");
        return srNoConnection;
    }
    if (m_iProtocol != kProtocolHTTP) return srInvalidProtocol;
    if (m_iPendingBytes == 0) {
        if (m_llRemaining <= 0) return srNothingLeft;
        if (m_bFileRanges) {
            const int32_t iResult = SendNextRangeLocked();
            if (iResult != srRangesRefused) return iResult;
            // The conversation stopped taking ranges (a guest now shares its output): the rest goes
            // as bytes, read from where the ranges ended (ranges never move the file's position).
            m_bFileRanges = false;
            if (!m_pFile || !m_pFile->File().SetPosition(m_llOffset)) {
                LogText(kLogLevelNormal, u"File Upload: cannot read file");
                m_llRemaining = 0;
                return srCannotRead;
            }
        }
        const int32_t iAsked = static_cast<int32_t>(std::min<int64_t>(m_llRemaining, kHTTPBlockSize));
        uint8_t* pBuffer = EnsureBufferLocked(iAsked);
        CFileAccess* pFile = &m_pFile->File();  // kept while the step runs (Close leaves it to the step)
        // The file is read with the lock released: the conversation may call in meanwhile. The buffer
        // and the file are only touched by the step, which runs once at a time.
        m_mutex.Unlock();
        const int32_t iRead = pFile->Read(pBuffer, iAsked);
        m_mutex.Lock();
        if (iRead <= 0 || iRead > iAsked) {
            LogText(kLogLevelNormal, u"File Upload: cannot read file");
            m_llRemaining = 0;
            return srCannotRead;
        }
        m_iPendingBytes = iRead;
        m_llOffset += iRead;
        m_llRemaining -= iRead;
        // A file that came short (it shrank) ends the transfer after this block.
        if (iRead < iAsked) m_llRemaining = 0;
    }
    CMessagingConnectionContext* pContext = BorrowContextLocked();
    const int32_t iLength = m_iPendingBytes;
    m_bContinueRequested = false;
    m_mutex.Unlock();
    const bool bSent = pContext->SendRawData(m_buffer.get(), iLength);
    m_mutex.Lock();
    EndBorrowAndDropLocked();
    if (!bSent) return srWouldNotTake;  // kept as pending bytes; sent again when the connection drains
    m_iPendingBytes = 0;
    CountSentLocked(iLength);
    return srSent;
}

int32_t CFileUploadAgent::SendNextRangeLocked() {
    TRACE_FRAME("FUA::SNR");
    if (m_bFileShrank) return srNothingLeft;
    CMessagingConnectionContext* pContext = BorrowContextLocked();
    if (pContext == nullptr) return srNoConnection;
    if (!m_pFile) {
        EndBorrowAndDropLocked();
        return srNoConnection;
    }
    const int32_t iLength = static_cast<int32_t>(std::min<int64_t>(m_llRemaining, kHTTPBlockSize));
    const int64_t llOffset = m_llOffset;
    CStickyPtr<ISharedFile> file(m_pFile.Get());
    // Counted as queued before the call: the range may be done (and reported) before it returns.
    m_llOffset += iLength;
    m_llRemaining -= iLength;
    ++m_iRangesQueued;
    AddRef();  // the range's reference, given back by HandleTransportData
    m_bContinueRequested = false;
    m_mutex.Unlock();
    const int32_t iQueued = pContext->SendFileRange(file.Get(), llOffset, iLength, this);
    file = CStickyPtr<ISharedFile>();
    m_mutex.Lock();
    EndBorrowAndDropLocked();
    if (iQueued == CMessagingConnectionContext::frQueued) return srSent;
    // Not queued: no report comes. The caller's reference keeps the agent alive past this Release.
    --m_iRangesQueued;
    if (!m_bFileShrank) {
        m_llOffset -= iLength;
        m_llRemaining += iLength;
    }
    Release();
    return iQueued == CMessagingConnectionContext::frNotHere ? srRangesRefused : srWouldNotTake;
}

bool CFileUploadAgent::HandleTransportData(const void*, int32_t iLength, int32_t iResult) {
    TRACE_FRAME("FUA::HTD");
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iRangesQueued > 0) --m_iRangesQueued;
        if (iResult == kTransportFileShrank) {
            // The peer was promised bytes the file no longer has: the connection ends the conversation,
            // and nothing more is queued.
            m_bFileShrank = true;
            m_llRemaining = 0;
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"File Upload: the file shrank while it was sent; the connection is closed");
                log.AddParameter(u"index", m_iIndex);
                log.AddParameter(u"filename", m_wstrName);
                log.AddParameter(u"size", m_llFileSize);
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
        }
        if (iLength > 0) CountSentLocked(iLength);
    }
    Release();  // the range's reference (the last one may go here)
    return true;
}

void CFileUploadAgent::FinishLocked() {
    m_bActive = false;
    m_iState = stPaused;
    m_iIdleTicks = kIdleTicksToClose;
}

void CFileUploadAgent::ActivityCheck(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule) {
    TRACE_FRAME("FUA::ACTA");
    CloseCallback pfnClose = nullptr;
    uintptr_t closeContext = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iState == stClosed && !m_bActive && m_pfnClose == nullptr) {
            // Closed: the check stops.
        } else if (++m_iIdleTicks < kIdleTicksToClose) {
            *pbReschedule = true;
            return;
        } else {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"Inactive file upload agent will be closed");
                log.AddParameter(u"index", m_iIndex);
                log.AddParameter(u"filename", m_wstrName);
                log.AddParameter(u"idle-time", m_llMaxIdleTime / kMicrosecondsPerSecond);
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            m_bActive = false;
            pfnClose = m_pfnClose;
            closeContext = m_closeContext;
        }
    }
    if (pfnClose != nullptr) pfnClose(closeContext, m_iIndex);
    Release();
}

void CFileUploadAgent::ReleaseTaskReference(IScheduler*, uintptr_t, uintptr_t) {
    Release();
}

void CFileUploadAgent::DetachConnectionContext() {
    TRACE_FRAME("FUA::DetCC");
    CMessagingConnectionContext* pContext = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bDetached) return;
        pContext = BorrowContextLocked();
        m_bDetached = true;
    }
    if (pContext == nullptr) return;
    // The conversation calls its web client agent under its own lock: the pointer is cleared under it,
    // so no call reaches the agent once this returns. The agent's lock is not held here.
    pContext->Lock(INFINITE);
    if (pContext->GetWebClientAgent() == this) pContext->SetWebClientAgent(nullptr);
    pContext->Unlock();
    CStickyPtr<CMessagingConnectionContext> dropped;
    {
        CMutualExclusionLock lock(m_mutex);
        dropped = EndBorrowLocked();
    }
}

void CFileUploadAgent::HandleConnectionTermination() {
    {
        CMutualExclusionLock lock(m_mutex);
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"File upload connection terminated");
            log.AddParameter(u"index", m_iIndex);
            log.AddParameter(u"file", m_wstrName);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        m_bActive = false;
        m_iIdleTicks = kIdleTicksToClose;
    }
    DetachConnectionContext();
}

void CFileUploadAgent::Close() {
    TRACE_FRAME("FUA::Close");
    CStickyPtr<IScheduler> storage;
    CStickyPtr<IScheduler> tasks;
    bool bStepMade = false;
    bool bCheckMade = false;
    {
        CMutualExclusionLock lock(m_mutex);
        // Tasks never scheduled need no removal (an agent that answered at once made none).
        bStepMade = m_bStepEverScheduled || m_iProtocol == kProtocolBinary;
        bCheckMade = m_bActivityCheckMade;
        m_bActivityCheckDeferred = false;
        m_bActive = false;
        m_iState = stClosed;
        m_pfnClose = nullptr;
        if (!m_bStepRunning) m_pFile = nullptr;  // else the step closes it when it ends; queued ranges keep it
        m_wstrPath.clear();
        LogText(kLogLevelDetail, u"File upload agent close");
        storage = std::move(m_pStorageScheduler);
        tasks = std::move(m_pTaskScheduler);
        m_pStorageScheduler = CStickyPtr<IScheduler>();
        m_pTaskScheduler = CStickyPtr<IScheduler>();
    }
    DetachConnectionContext();
    // Each removed run gives its reference back through its abort action.
    if (storage) {
        if (bStepMade) storage->RemoveTask(&m_taskStep, nullptr);
        if (bCheckMade) storage->RemoveTask(&m_taskActivity, nullptr);
    }
}

void CFileUploadAgent::RollPerSecondCounters() {
    CMutualExclusionLock lock(m_mutex);
    m_qwBytesLastSecond = m_qwBytesThisSecond;
    m_qwBytesThisSecond = 0;
}

int32_t CFileUploadAgent::GetState() const {
    CMutualExclusionLock lock(m_mutex);
    return m_iState;
}

bool CFileUploadAgent::IsActive() const {
    CMutualExclusionLock lock(m_mutex);
    return m_bActive;
}

int32_t CFileUploadAgent::GetIdleTicks() const {
    CMutualExclusionLock lock(m_mutex);
    return m_iIdleTicks;
}

int64_t CFileUploadAgent::GetRemaining() const {
    CMutualExclusionLock lock(m_mutex);
    return m_llRemaining;
}

int64_t CFileUploadAgent::GetFileSize() const {
    CMutualExclusionLock lock(m_mutex);
    return m_llFileSize;
}

uint64_t CFileUploadAgent::GetBytesSent() const {
    CMutualExclusionLock lock(m_mutex);
    return m_qwBytesSent;
}

void CFileUploadAgent::LogOutsideRoot(const std::u16string& wstrDirectory, const std::u16string& wstrName) {
    CMutualExclusionLock lock(m_mutex);
    LogOutsideRootLocked(wstrDirectory, wstrName);
}

void CFileUploadAgent::LogOutsideRootLocked(const std::u16string& wstrDirectory, const std::u16string& wstrName) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage log(u"Refusing to upload a file outside its storage root.");
    log.AddParameter(u"Directory", wstrDirectory);
    log.AddParameter(u"Name", wstrName);
    log.Log(m_pLogger.Get(), kLogLevelNormal);
}

void CFileUploadAgent::LogText(int32_t iLevel, const char16_t* wszText) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), iLevel)) return;
    CXMLLogMessage log(wszText);
    log.AddParameter(u"index", m_iIndex);
    log.Log(m_pLogger.Get(), iLevel);
}
