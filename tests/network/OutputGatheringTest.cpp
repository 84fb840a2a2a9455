// The calling thread's output batch: deferred output is sent while the batch is still open, before
// the held output is written, or earlier when asked; held output is written when the batch ends.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/Sticky.h"
#include "network/OutputGathering.h"

namespace {

// Appends "<name>:<batch open at the call>" to a shared journal; counted by the test's holders only.
class JournalOutput : public IHeldOutput, public IDeferredOutput {
public:
    JournalOutput(std::vector<std::string>* pJournal, std::string name) : m_pJournal(pJournal), m_name(std::move(name)) {}
    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }
    int32_t RefCount() const { return m_iRefs; }

    void WriteHeldOutput() override { Note("write"); }
    void SendDeferredOutput() override {
        Note("send");
        // Defers once more while it sends, as a sender that kept something new back would.
        if (m_iDeferAgain-- > 0) COutputGatheringScope::Defer(this);
        // What it sends is held with the rest of the batch.
        if (m_pHoldWhileSending != nullptr) COutputGatheringScope::Hold(std::exchange(m_pHoldWhileSending, nullptr));
    }

    int m_iDeferAgain = 0;
    IHeldOutput* m_pHoldWhileSending = nullptr;

private:
    void Note(const char* what) {
        m_pJournal->push_back(m_name + ":" + what + ":" + (COutputGatheringScope::CurrentBatch() != 0 ? "open" : "closed"));
    }
    std::vector<std::string>* m_pJournal;
    std::string m_name;
    int32_t m_iRefs = 0;
};

}  // namespace

TEST(OutputGatheringTest, DeferredOutputIsSentInTheOpenBatchBeforeTheHeldOutputIsWritten) {
    std::vector<std::string> journal;
    JournalOutput connection(&journal, "connection");
    JournalOutput statuses(&journal, "statuses");
    JournalOutput other(&journal, "other");
    statuses.m_pHoldWhileSending = &connection;
    statuses.m_iDeferAgain = 1;
    {
        COutputGatheringScope batch;
        ASSERT_NE(COutputGatheringScope::CurrentBatch(), 0u);
        EXPECT_TRUE(COutputGatheringScope::Hold(&connection));
        EXPECT_TRUE(COutputGatheringScope::Defer(&statuses));
        EXPECT_TRUE(COutputGatheringScope::Defer(&other));
        EXPECT_EQ(statuses.RefCount(), 1);
        {
            COutputGatheringScope inner;  // nested: the outer batch stays the one that ends
        }
        EXPECT_TRUE(journal.empty());
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"statuses:send:open", "other:send:open", "statuses:send:open",
                                                 "connection:write:closed", "connection:write:closed"}));
    EXPECT_EQ(statuses.RefCount(), 0);
    EXPECT_EQ(connection.RefCount(), 0);
}

TEST(OutputGatheringTest, SendDeferredSendsNowAndOnlyOnce) {
    std::vector<std::string> journal;
    JournalOutput statuses(&journal, "statuses");
    COutputGatheringScope::SendDeferred();  // no batch: nothing to do
    EXPECT_FALSE(COutputGatheringScope::Defer(&statuses));
    EXPECT_EQ(statuses.RefCount(), 0);
    {
        COutputGatheringScope batch;
        EXPECT_TRUE(COutputGatheringScope::Defer(&statuses));
        COutputGatheringScope::SendDeferred();
        EXPECT_EQ(journal, std::vector<std::string>{"statuses:send:open"});
        EXPECT_EQ(statuses.RefCount(), 0);
        COutputGatheringScope::SendDeferred();
        EXPECT_EQ(journal.size(), 1u);
    }
    EXPECT_EQ(journal.size(), 1u);  // the batch's end found nothing more
}
