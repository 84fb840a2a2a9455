/*
 * Gives a test a factory whose objects it can inspect after the code under test has used them: the
 * newest server and listener stay referenced in lastServer and lastListener. A listener binds in
 * StartListening, offers its socket through GetSocket, and then passes one datagram to its parser
 * for each HandleInput call. The server opens no socket and gives fixed answers. Requests for a
 * reliable connection or a datagram sender get an empty pointer.
 */
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "network/SocketObjectFactory.h"
#include "network/SocketTrafficHandler.h"
#include "platform/ErrorCodes.h"
#include "platform/Socket.h"

// Stand-ins for the transport classes, enough to drive the provider's factory operations over real
// sockets: a datagram listener that binds a UDP socket and hands datagrams to its parser, and a
// connections server whose Listen can be made to fail.

class FakeDatagramsListener : public IDatagramsListenerObject, public ISocketTrafficHandler {
public:
    FakeDatagramsListener(INetworkConnectionsProvider* provider, IPacketParser* parser)
        : m_provider(provider), m_parser(parser) {}

    // A null or empty address binds to every interface. With port 0 the system picks a free port,
    // so the bound endpoint is read back and GetPort reports the real number. When the bind fails,
    // m_port is left as it was, which is -1 on a first call.
    bool StartListening(const char16_t*, const char* address, uint32_t port, bool) override {
        m_socket.Reset(platform::OpenSocket(platform::SocketKind::kDatagram));
        uint32_t bind = platform::kIpv4Any;
        if (address != nullptr && *address != 0) bind = platform::ParseIpv4Address(address);
        if (platform::Bind(m_socket.Get(), platform::Ipv4Endpoint{bind, static_cast<uint16_t>(port)}) != 0) return false;
        platform::Ipv4Endpoint bound;
        platform::GetLocalEndpoint(m_socket.Get(), &bound);
        m_port = bound.port;
        return true;
    }
    ISocketTrafficHandler* GetTrafficHandler() override { return this; }
    // The handler leaves the provider before the socket closes, because the system may give a
    // closed descriptor's number to another socket. The count rises last, so a test that sees it
    // change knows both steps are done. m_port keeps its value.
    void Disconnect() override {
        if (m_provider != nullptr) m_provider->RemoveSocketHandler(this);
        m_socket.Reset();
        ++disconnects;
    }
    CStickyPtr<IPacketsSender> CreateSender() override { return {}; }
    int32_t GetPort() override { return m_port; }
    const char* GetAddress() override { return ""; }
    const char16_t* GetInterfaceName() override { return u""; }

    uint32_t GetWantedEvents() override { return kWantInput; }
    platform::SocketHandle GetSocket() override { return m_socket.Get(); }
    // Datagrams that are empty or do not fit the 4096 bytes are dropped. The buffer and the
    // address text last only for the ProcessPacket call, so a parser must copy what it wants to
    // keep. Parsing is finished here, hence the null result and the empty ProcessInput.
    void* HandleInput() override {
        char buffer[4096];
        const platform::DatagramResult got = platform::ReceiveFrom(m_socket.Get(), buffer, sizeof(buffer));
        if (got.bytes >= 1 && !got.truncated && m_parser != nullptr) {
            m_parser->ProcessPacket(this, m_provider, platform::FormatIpv4Address(got.from.address).c_str(),
                                    got.from.port, buffer, static_cast<int32_t>(got.bytes), nullptr);
        }
        return nullptr;
    }
    void ProcessInput(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

    std::atomic<int> disconnects{0};

private:
    // Both are plain pointers without a reference and must outlive their use here; either may be
    // null, which skips the removal or the parsing.
    INetworkConnectionsProvider* m_provider;
    IPacketParser* m_parser;
    platform::UniqueSocket m_socket;
    int32_t m_port = -1;
};

class FakeConnectionsServer : public IConnectionsServerObject, public ISocketTrafficHandler {
public:
    explicit FakeConnectionsServer(bool listens) : m_listens(listens) {}
    // The port is both input and output: 0 becomes 40000, any other value stays. On refusal it is
    // not touched.
    bool Listen(const char*, uint32_t* port) override {
        if (m_listens && *port == 0) *port = 40000;
        return m_listens;
    }
    ISocketTrafficHandler* GetTrafficHandler() override { return this; }
    void Disconnect() override { ++disconnects; }
    int32_t GetListeningPort() override { return m_listens ? 40000 : -1; }
    uint32_t GetWantedEvents() override { return 0; }
    platform::SocketHandle GetSocket() override { return 12345; }
    void* HandleInput() override { return nullptr; }
    void ProcessInput(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

    std::atomic<int> disconnects{0};

private:
    bool m_listens;
};

class FakeSocketObjectFactory : public ISocketObjectFactory {
public:
    CStickyPtr<IInternetConnection> NewReliableConnection(INetworkConnectionsProvider*) override { return {}; }
    CStickyPtr<IConnectionsServerObject> NewConnectionsServer(INetworkConnectionsProvider*,
                                                              IConnectionProtocolManagement*) override {
        lastServer = MakeSticky<FakeConnectionsServer>(serversListen);
        return CStickyPtr<IConnectionsServerObject>(lastServer.Get());
    }
    CStickyPtr<IDatagramsListenerObject> NewDatagramsListener(INetworkConnectionsProvider* provider,
                                                              IPacketParser* parser) override {
        lastListener = MakeSticky<FakeDatagramsListener>(provider, parser);
        return CStickyPtr<IDatagramsListenerObject>(lastListener.Get());
    }
    CStickyPtr<IDatagramSenderObject> NewDatagramSender(INetworkConnectionsProvider*) override { return {}; }

    // Copied into each server when it is created, so a test sets it before the server is
    // requested; a later change does not reach an existing server.
    bool serversListen = true;
    CStickyPtr<FakeConnectionsServer> lastServer;
    CStickyPtr<FakeDatagramsListener> lastListener;
};
