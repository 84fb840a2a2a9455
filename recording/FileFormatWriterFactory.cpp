/*
 * Turns a file type number into a new writer: the switch picks the class, and one shared template
 * creates it and sets its type.
 */
#include "recording/FileFormatWriterFactory.h"

#include "foundation/TraceFrame.h"
#include "recording/AVIFileFormatWriter.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/MP4FileFormatWriter.h"
#include "recording/RawFileFormatWriter.h"

namespace {

template <class T>
CStickyPtr<CFileFormatStreamWriter> Make(int32_t fileType) {
    CStickyPtr<CFileFormatStreamWriter> writer(new AutoDeleteThreadObjectImpl<T>());
    // Set before the caller gets the writer: type 4 picks the MP4 class and is passed on here.
    writer->SetFileType(fileType);
    return writer;
}

}  // namespace

CStickyPtr<CFileFormatStreamWriter> CreateFileFormatWriter(int32_t fileType) {
    TRACE_FRAME("FFW::Create");
    switch (fileType) {
        case rftRaw:
            return Make<CRawFileFormatWriter>(fileType);
        case rftFLV:
            return Make<CFLVFileFormatWriter>(fileType);
        case rftAVI:
            return Make<CAVIFileFormatWriter>(fileType);
        case rftMP4:
            return Make<CMP4FileFormatWriter>(fileType);
        case rftWAV:
            return Make<CWAVFileFormatWriter>(fileType);
        // Values such as 0 or 6 land here, so callers must test the result before using it.
        default:
            return {};
    }
}
