#pragma once

// The preferred-connection setting an automatic connection gives a context that reports itself
// connected. The connection context offers no such setting yet: its sends always leave on their own
// conversation, so the setting is not kept. The forward below takes it once the context has it.
namespace client_starts {

// Tells the context which object chooses among its parallel connections before it sends (null: none).
template <class TContext, class TProvider>
void SetPreferredConnectionProvider(TContext* pContext, TProvider* pProvider) {
    if constexpr (requires { pContext->SetPreferredConnectionProvider(pProvider); })
        pContext->SetPreferredConnectionProvider(pProvider);
}

}  // namespace client_starts
