#pragma once
#include "foundation/FileAccess.h"
#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

// A stored file opened for sending, shared by count between the agent that opened it and the file
// ranges its connection still has to send: the descriptor is closed with the last reference, never
// under a range waiting in a send queue. Create as AutoDeleteThreadObjectImpl<CSharedFileAccess>.
// The owner uses `File()` one user at a time (see CFileAccess); connections only send ranges of the
// descriptor (positioned reads, which never move the file's position), which any thread may do
// beside the owner. The owner neither closes nor reopens the file while anyone else holds it.
class CSharedFileAccess : public ISharedFile {
public:
    CFileAccess& File() { return m_file; }
    int GetFileDescriptor() const override { return m_file.GetDescriptor(); }

private:
    CFileAccess m_file;
};
