#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

class CMessagingConnectionContext;

// The chooser among parallel connections to one server: a conversation that has one (it is given
// when the conversation reports itself connected) asks it before a send which conversation the send
// should leave on. Implemented by the relay core's automatic connection, whose object also derives
// from ISticky (a conversation keeps it counted while it is set). Every operation may be called from
// any thread, with no lock of the asking conversation held.
class IHasPreferredConnectionContext {
  public:
    // With fewer than two connections: `pCurrent`, `holder` untouched; otherwise the most appropriate
    // one, stored counted in `holder`.
    virtual CMessagingConnectionContext* GetPreferredConnectionContext(
        CMessagingConnectionContext* pCurrent, CStickyPtr<CMessagingConnectionContext>& holder) = 0;
    // The mean of the connections' queue fill ratios within [0, 1]; -1.0 when none is known.
    virtual double GetAverageQueueSize() = 0;
    // The smallest output queue delay among the connections; 0 when there are none.
    virtual int64_t GetSumOfQueueDelayTimes() = 0;
    // The number of parallel connections.
    virtual int32_t GetConnectionsCount() = 0;

  protected:
    virtual ~IHasPreferredConnectionContext() = default;
};
