#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/StreamInterfaces.h"
#include "foundation/XMLLogger.h"
#include "recording/DataFileCipher.h"
#include "recording/PendingMediaQueue.h"
#include "recording/RecordIndex.h"
#include "recording/StreamHeaderSource.h"
#include "records/ChannelDescriptors.h"
#include "security/RecordingSignature.h"

// Media types of the current packet (those of the media packet).
constexpr int32_t kWriterMediaNone = 0;  // the recorder's codec header block, before any packet
constexpr int32_t kWriterMediaVideo = 1;
constexpr int32_t kWriterMediaAudio = 2;
constexpr int32_t kWriterMediaEndOfStream = 8;

// Media packet flags the writers read.
constexpr uint32_t kPacketFlagKeyFrame = 0x08;
constexpr uint32_t kPacketFlagParameterSet = 0x10;

// Compression algorithms the containers tell apart.
constexpr int32_t kCompressionPCMA = 1;
constexpr int32_t kCompressionPCMU = 2;
constexpr int32_t kCompressionPCM = 4;
constexpr int32_t kCompressionAAC = 5;
constexpr int32_t kCompressionJPEG = 6;
constexpr int32_t kCompressionH264 = 7;
constexpr int32_t kCompressionHEVC = 10;

// The base of the recording file writers (raw, WAV, FLV, AVI, MP4). It owns the data file and the
// record index file of one recording, appends index entries, interleaves an audio and a video channel
// by time, optionally enciphers the data file (recording/DataFileCipher.h), feeds every byte it writes
// to the recording signature and, on close, writes the ".sig" file. While a recording is open its
// ".partial" note lies beside the data file (recording/PartialRecordingNote.h): a recording whose
// writer never closed it (the program ended abruptly) is found by it at the next start and completed
// through Reopen and Close.
//
// Life: Create opens the files; SetChannels, SetEncryption, SetSigning and Prepare follow; then
// WriteFileHeader; then, per packet, SetCurrentPacket and Write; Close ends the recording and the object
// may be created again. Created through AutoDeleteThreadObjectImpl (see CreateFileFormatWriter) and
// shared by a media recorder and its packet assembler; no locks of its own: one thread at a time.
class CFileFormatStreamWriter : public IStreamWriter {
  public:
    CFileFormatStreamWriter();
    ~CFileFormatStreamWriter() override;
    CFileFormatStreamWriter(const CFileFormatStreamWriter&) = delete;
    CFileFormatStreamWriter& operator=(const CFileFormatStreamWriter&) = delete;

    // Takes `iLength` bytes of the current packet (or, before any packet, the recorder's codec header
    // block). Returns the bytes taken; 0 when nothing could be taken.
    int32_t Write(const void* pData, int32_t iLength) override = 0;
    // The stream writer's close: Close.
    void CloseWriter() override { Close(); }
    // Writes one whole unit of `mediaType` at `time` with `flags` into the container. The base
    // ignores it (false); the AVI and MP4 writers take their units here.
    virtual bool WritePacket(const uint8_t* data, uint32_t size, int32_t mediaType, int64_t time,
                             uint32_t flags);
    // Starts the container. False when its bytes could not be written.
    virtual bool WriteFileHeader() = 0;
    // Ends the recording: the container's closing work, the End Of Stream index entry, the data file;
    // once all of it is written and flushed to the device the ".partial" note goes and, when signing, the ".sig" file is written
    // (a recording not written whole keeps its note, to be completed later, and gets no signature);
    // then Reset. Closing a closed writer only resets it.
    virtual void Close();

    // Stores `basePath` and creates basePath + `extension` (data) and basePath + `indexSuffix` (index),
    // truncating existing files, then writes the index header (version 2) and creates the ".partial"
    // note. False when a file cannot be created or the header cannot be written (what was opened is
    // closed again; the files stay for the caller to remove).
    bool Create(const std::u16string& basePath, const std::u16string& extension,
                const std::u16string& indexSuffix);
    // Reopens basePath + `extension` and basePath + ".mif" of a recording whose writer never closed it,
    // so that Close completes it as if it had ended after its last whole unit. The channels, the
    // descriptions and the cipher must be set first (no signing: a signature can only be made while
    // recording). Keeps the index entries of the units whose bytes all reached the data file, lets the
    // container take up its state from the file (ResumeContainer), then cuts both files after the last
    // whole unit. Returns the media units kept (video and audio; 0: the index lists none and the data
    // file holds no more than an empty container, the files are left as they were and Discard should
    // follow); -1, with the reason in `*pReason` and both files untouched (an index rebuilt as below
    // excepted), when the files cannot be opened or are not what this writer writes, when either is
    // a symbolic link or (with `root` not empty) lies outside the folder `root`, when an index entry
    // is damaged (a media type no writer writes, or a unit before the end of the one listed before
    // it), and when the index lists no media unit but the data file holds more than an empty
    // container (the index lost what the data file holds: nothing is cut or deleted). In those two
    // cases a container whose units can be walked in the data file (FLV) gets its index rebuilt from
    // them first (RebuildIndex) and goes on with it.
    int64_t Reopen(const std::u16string& basePath, const std::u16string& extension, std::u16string* pReason,
                   const std::u16string& root = std::u16string());
    // Closes the files without completing anything (the note stays); then Reset.
    void Discard();
    // The source of codec headers (a counted reference is kept; null removes it).
    void SetMessagingManagement(IStreamHeaderSource* pManagement);
    // Where log records go (a counted reference is kept; null: none).
    void SetLogger(IXMLLogger* pLogger);
    // The recorded device and channels (-1: none). With both channels the packets are interleaved.
    void SetChannels(int32_t deviceId, int32_t audioIndex, int32_t videoIndex);
    // Turns the data-file cipher on with `key` when `enable` is set and the key is not empty; else off.
    void SetEncryption(bool enable, const std::u16string& key);
    // Whether Prepare starts a signature (the configuration's SignFiles).
    void SetSigning(bool sign) { m_bSign = sign; }
    void SetFileType(int32_t fileType) { m_iFileType = fileType; }
    int32_t GetFileType() const { return m_iFileType; }
    // The channel descriptions the container headers are built from.
    void SetVideoDescription(const SVideoChannelInfo& info) { m_videoInfo = info; }
    void SetAudioDescription(const SAudioChannelInfo& info) { m_audioInfo = info; }
    const SVideoChannelInfo& GetVideoDescription() const { return m_videoInfo; }
    const SAudioChannelInfo& GetAudioDescription() const { return m_audioInfo; }
    // Frame durations from the descriptions; starts the signature when signing.
    void Prepare();

    // The packet that the next Write calls belong to (the recorder sets it before each packet).
    void SetCurrentPacket(int32_t mediaType, int64_t time, uint32_t flags);
    int64_t GetFirstPacketTime() const { return m_iFirstPacketTime; }
    bool HasFirstPacketTime() const { return m_bHasFirstPacketTime; }

    // Seeks the data file and aligns the cipher to the new position. False when the seek fails.
    bool SetDataPosition(int64_t position);
    // The data file's position (-1 when it cannot be read).
    int64_t GetDataPosition();
    bool IsOpen() const { return m_dataFile.IsOpen(); }
    // Short writes of the data file since Create (the recorder closes the set when this grows).
    uint32_t GetWriteErrorCount() const { return m_dwWriteErrors; }
    const std::u16string& GetBasePath() const { return m_basePath; }

    // Reads from the data file at its position and deciphers in place. Returns the bytes read.
    int32_t ReadMediaFile(void* buffer, int32_t size);

  protected:
    // Writes `size` bytes to the data file at its position: into the signature as given, then through
    // the cipher. A short write counts as a write error. Returns the bytes written.
    int32_t WriteMediaFile(const void* data, int32_t size);
    // Appends a version 2 index entry: position = data position + `offset`, time = `time` − first-packet
    // time, flags from the packet flags. False when the entry cannot be written.
    bool WriteIndexRecord(int32_t mediaType, uint32_t packetFlags, int64_t offset, int64_t time,
                          uint32_t value);
    // Asks the manager for the codec headers not fetched yet. False when one that RequiresCodecHeader
    // names cannot be had.
    bool FetchCodecHeaders();
    // Whether the container cannot be written without the codec header of `mediaType`: by default
    // AAC audio and H.264 or HEVC video need one; JPEG or PCM have none.
    virtual bool RequiresCodecHeader(int32_t mediaType) const;
    // Holds or writes the current packet (interleaving by time with both channels), through WritePacket.
    bool DelayChannelPacket(const uint8_t* data, uint32_t size);
    // Writes every held packet in order (on close).
    void FlushDelayedPackets();
    // The Write of the AVI and MP4 writers: video whole, AAC audio cut into ADTS frames, other audio
    // whole.
    bool WriteChannelData(const uint8_t* data, uint32_t size);
    // Appends the End Of Stream entry at the current packet time, flushes the index to the device and
    // closes it. False when the index was not open or the entry could not be written or flushed.
    bool CloseIndexFile();
    // Reopen's container part, after the index was read and before anything is cut: checks the file's
    // container header (read through ReadMediaFile, so enciphered files too) and takes up the state its
    // Close needs. `qwUnits` index entries are kept, the last whole one ending at `iDataEnd`; the data
    // file is cut there afterwards. False (with `*pReason`) when the file is not this container.
    virtual bool ResumeContainer(uint64_t qwUnits, int64_t iDataEnd, std::u16string* pReason);
    // The bytes at the start of the data file that a container holding no unit has (its headers, and
    // for FLV the codec header tags that precede the first unit), read through ReadMediaFile; -1 when
    // the data file does not begin as this container does. Reopen deletes nothing whose data file is
    // longer. The base (raw data) has none.
    virtual int64_t MeasureEmptyContainer(int64_t iDataSize);
    // Reopen's rebuild of a damaged or emptied index from the data file (`iDataSize` bytes), for a
    // container whose units can be walked in it: on success the index holds its header and one entry
    // per whole unit found, in file order. False (the index untouched, `*pReason` saying why) when the
    // data file cannot be walked to its end; the base cannot tell units apart in the data file (false,
    // `*pReason` empty).
    virtual bool RebuildIndex(int64_t iDataSize, std::u16string* pReason);
    // Reads the first `qwCount` index entries in order and hands each to `visit` (which returns false
    // to stop); the index position is left at its end. False when an entry cannot be read.
    bool VisitIndexEntries(uint64_t qwCount, const std::function<bool(const SRecordIndexEntry&)>& visit);
    // Clears the state of one recording (packet fields, counters, durations, headers, paths, queue).
    virtual void Reset();
    // Logs `text` at level 2 with the device id.
    void LogEvent(const char16_t* text);

    // The index file, read back by the AVI and MP4 writers (which keep it open for reading and
    // writing).
    CFileAccess& IndexFile() { return m_indexFile; }
    const std::u16string& GetIndexPath() const { return m_indexPath; }

    CStickyPtr<IStreamHeaderSource> m_pManagement;
    CStickyPtr<IXMLLogger> m_pLogger;
    std::unique_ptr<SignatureContext> m_pSignature;
    CDataFileCipher m_cipher;
    uint32_t m_dwWriteErrors = 0;
    bool m_bSign = false;
    bool m_bAudioHeaderKnown = false;  // the manager's last answer for the audio header
    bool m_bVideoHeaderKnown = false;
    int32_t m_iDeviceID = -1;
    int32_t m_iAudioIndex = -1;
    int32_t m_iVideoIndex = -1;
    CFileAccess m_dataFile;
    CMemBlockPtr m_cipherBuffer;
    CFileAccess m_indexFile;
    std::u16string m_basePath;
    std::u16string m_indexPath;
    std::u16string m_notePath;  // the ".partial" note while a recording is open
    // Cleared by a container's Close when its closing structures could not all be written: the note
    // then stays, and the recording is completed later.
    bool m_bContainerComplete = true;
    int32_t m_iFileType = 0;

    // The current packet.
    int32_t m_iMediaType = kWriterMediaNone;
    int64_t m_iTime = 0;
    int64_t m_iFirstPacketTime = 0;
    bool m_bHasFirstPacketTime = false;
    uint32_t m_dwFlags = 0;

    SVideoChannelInfo m_videoInfo;
    SAudioChannelInfo m_audioInfo;
    CPendingMediaQueue m_pending;  // used only with both channels

    CMemBlockPtr m_audioHeader;
    CMemBlockPtr m_videoHeader;
    uint32_t m_dwFramesWritten = 0;
    uint32_t m_dwAudioFrames = 0;
    uint32_t m_dwVideoFrames = 0;
    int64_t m_iAudioFrameDuration = 0;  // microseconds of one 1024-sample AAC frame
    int64_t m_iVideoFrameDuration = 0;  // microseconds of one video frame
    uint32_t m_dwAudioHeaderSize = 0;
    uint32_t m_dwVideoHeaderSize = 0;
    bool m_bHasAudio = false;
    bool m_bHasVideo = false;
    bool m_bHasBoth = false;
    bool m_bHeadersWritten = false;
};
