/*
 * Moves datagrams between bound UDP sockets and an IPacketParser. StartListening opens and binds
 * the socket; from then on HandleInput reads one datagram per call and passes it to the parser,
 * while a sender keeps its own target and hands its bytes to the listener's SendTo. Receiving,
 * sending and closing take the listener's socket mutex, so a close waits for a transfer in
 * progress. A sender holds a sticky pointer to its listener, and the factory holds one to each
 * listener it made until Clear.
 */
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Utf8.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/SocketObjectFactory.h"
#include "network/SocketTrafficHandler.h"
#include "platform/Socket.h"

// Stand-ins for the datagram listener and sender over real UDP sockets, made through the socket
// connections provider's object factory: a listener binds its address and port, hands each datagram
// to its parser from the polling thread, and makes senders that send from its socket. The factory
// records every listener it made, so tests can see which addresses are listened on and which were
// closed.

class UdpTestListener;

class UdpTestSender : public IDatagramSenderObject {
public:
    explicit UdpTestSender(CStickyPtr<UdpTestListener> listener) : m_listener(std::move(listener)) {}

    // Reports that no separate socket was opened: Send goes out through the listener's socket, so
    // a peer sees the listener's port as the source and its replies arrive there.
    bool OpenOwnSocket() override { return false; }
    bool SetTarget(const char* szHost, bool, bool, uint32_t dwPort) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_target.port = static_cast<uint16_t>(dwPort);
        // A null host, or one that is not a dotted quad, leaves the sender without a target even
        // when an earlier call had set one. Send then returns 0.
        m_bKnown = szHost != nullptr && platform::ParseDottedQuad(szHost, &m_target.address);
        m_address = m_bKnown ? szHost : "";
        return m_bKnown;
    }
    // Defined below UdpTestListener, because the body calls into that class and only its forward
    // declaration is visible here.
    inline int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler*, uintptr_t) override;
    const char* GetAddress() override { return m_address.c_str(); }
    uint32_t GetPort() override { return m_target.port; }
    bool IsValid() override { return m_bKnown; }
    // Only counts the call. The socket is the listener's and stays open for it and its other
    // senders.
    void Disconnect() override { ++disconnects; }

    std::atomic<int> disconnects{0};

private:
    CStickyPtr<UdpTestListener> m_listener;
    std::mutex m_mutex;
    platform::Ipv4Endpoint m_target;
    bool m_bKnown = false;
    std::string m_address;
};

class UdpTestListener : public IDatagramsListenerObject, public ISocketTrafficHandler {
public:
    UdpTestListener(INetworkConnectionsProvider* provider, IPacketParser* parser)
        : m_provider(provider), m_parser(parser) {}

    bool StartListening(const char16_t* wszInterfaceName, const char* address, uint32_t port, bool) override {
        m_interfaceName = wszInterfaceName != nullptr ? wszInterfaceName : u"";
        m_address = address != nullptr ? address : "";
        m_socket.Reset(platform::OpenSocket(platform::SocketKind::kDatagram));
        if (!m_socket.IsValid()) return false;
        // A null or empty address keeps this default and binds to any local address; a non-empty
        // one must parse as a dotted quad.
        uint32_t bind = platform::kIpv4Any;
        if (!m_address.empty() && !platform::ParseDottedQuad(m_address.c_str(), &bind)) return false;
        if (platform::Bind(m_socket.Get(), platform::Ipv4Endpoint{bind, static_cast<uint16_t>(port)}) != 0) {
            return false;
        }
        // The port is read back from the socket because a request for port 0 lets the system
        // choose: asked for 0, m_port may become 41000. Before this it is -1, which keeps a
        // listener that did not bind out of OpenListeners.
        platform::Ipv4Endpoint bound;
        platform::GetLocalEndpoint(m_socket.Get(), &bound);
        m_port = bound.port;
        return true;
    }
    ISocketTrafficHandler* GetTrafficHandler() override { return this; }
    void Disconnect() override {
        // The exchange lets only the first call through, so the handler is removed from the
        // provider once. It also makes GetWantedEvents return 0 before the socket goes away.
        if (closed.exchange(true)) return;
        if (m_provider != nullptr) m_provider->RemoveSocketHandler(this);
        // Taken after the provider call, so RemoveSocketHandler runs without this lock; the reset
        // then waits for a receive or send that is using the socket.
        std::lock_guard<std::mutex> guard(m_socketMutex);
        m_socket.Reset();
    }
    CStickyPtr<IPacketsSender> CreateSender() override {
        return CStickyPtr<IPacketsSender>(MakeSticky<UdpTestSender>(CStickyPtr<UdpTestListener>(this)).Get());
    }
    int32_t GetPort() override { return m_port; }
    const char* GetAddress() override { return m_address.c_str(); }
    const char16_t* GetInterfaceName() override { return m_interfaceName.c_str(); }

    uint32_t GetWantedEvents() override { return closed ? 0 : kWantInput; }
    platform::SocketHandle GetSocket() override { return m_socket.Get(); }
    void* HandleInput() override {
        char buffer[4096];
        platform::DatagramResult got;
        {
            // Held for the receive alone. A parser that answers from within ProcessPacket reaches
            // SendTo, which locks the same non-recursive mutex and would deadlock if it were still
            // held.
            std::lock_guard<std::mutex> guard(m_socketMutex);
            if (!m_socket.IsValid()) return nullptr;
            got = platform::ReceiveFrom(m_socket.Get(), buffer, sizeof(buffer));
        }
        // Empty, failed and cut-off receives are dropped. A datagram of 5000 bytes does not fit
        // the 4096-byte buffer, so the parser never sees a part of it.
        if (got.bytes >= 1 && !got.truncated && m_parser != nullptr) {
            // The null last argument says that no pooled packet carries the data. The bytes lie on
            // this call's stack, so a parser has to copy what it keeps.
            m_parser->ProcessPacket(this, m_provider, platform::FormatIpv4Address(got.from.address).c_str(),
                                    got.from.port, buffer, static_cast<int32_t>(got.bytes), nullptr);
        }
        return nullptr;
    }
    void ProcessInput(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

    int32_t SendTo(const void* data, int32_t length, const platform::Ipv4Endpoint& target) {
        std::lock_guard<std::mutex> guard(m_socketMutex);
        // A closed socket and a failed send both give -1; otherwise the result is the number of
        // bytes sent.
        if (!m_socket.IsValid()) return -1;
        const platform::IoResult sent = platform::SendTo(m_socket.Get(), data, static_cast<size_t>(length), target);
        return sent.bytes < 0 ? -1 : static_cast<int32_t>(sent.bytes);
    }

    std::atomic<bool> closed{false};

private:
    // Raw pointers that this class does not own. Disconnect calls the provider, so it must outlive
    // a listener that is still to be disconnected.
    INetworkConnectionsProvider* m_provider;
    IPacketParser* m_parser;
    std::mutex m_socketMutex;
    platform::UniqueSocket m_socket;
    std::u16string m_interfaceName;
    std::string m_address;
    int32_t m_port = -1;
};

int32_t UdpTestSender::Send(const void* pData, int32_t iLength, IDataTransportHandler*, uintptr_t) {
    platform::Ipv4Endpoint target;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_bKnown) return 0;
        // Copied so that the sender's lock is released before SendTo takes the listener's; the two
        // are not held together here.
        target = m_target;
    }
    return m_listener->SendTo(pData, iLength, target);
}

class UdpTestObjectFactory : public ISocketObjectFactory {
public:
    // Streams, servers and free-standing senders are not provided: those calls return an empty
    // pointer. Senders come from a listener's CreateSender.
    CStickyPtr<IInternetConnection> NewReliableConnection(INetworkConnectionsProvider*) override { return {}; }
    CStickyPtr<IConnectionsServerObject> NewConnectionsServer(INetworkConnectionsProvider*,
                                                              IConnectionProtocolManagement*) override {
        return {};
    }
    CStickyPtr<IDatagramsListenerObject> NewDatagramsListener(INetworkConnectionsProvider* provider,
                                                              IPacketParser* parser) override {
        CStickyPtr<UdpTestListener> listener = MakeSticky<UdpTestListener>(provider, parser);
        std::lock_guard<std::mutex> guard(m_mutex);
        // This extra reference keeps the listener available to OpenListeners after its other
        // owners have let go of it.
        m_listeners.push_back(listener);
        return CStickyPtr<IDatagramsListenerObject>(listener.Get());
    }
    CStickyPtr<IDatagramSenderObject> NewDatagramSender(INetworkConnectionsProvider*) override { return {}; }

    // "10.9.0.1:41000" for every listener made that bound and is still open, in creation order.
    std::vector<std::string> OpenListeners() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> open;
        for (const auto& listener : m_listeners) {
            // Skips listeners that were disconnected and those whose port is still -1. One started
            // without an address is listed with nothing before the colon, such as ":41000".
            if (!listener->closed && listener->GetPort() > 0) {
                open.push_back(std::string(listener->GetAddress()) + ":" + std::to_string(listener->GetPort()));
            }
        }
        return open;
    }
    // Drops the factory's references (call before the provider goes).
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_listeners.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<CStickyPtr<UdpTestListener>> m_listeners;
};
