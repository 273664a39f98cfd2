// The shadowsocks handlers: the datagram codec and both datagram objects, the outbound's head and
// the inbound's address, against scripted peers and fakes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstring>

#include "app/fakes.h"
#include "app/nat_fakes.h"
#include "proxy/shadowsocks/datagram.h"
#include "proxy/shadowsocks/inbound.h"
#include "proxy/shadowsocks/outbound.h"
#include "proxy/socks/fakes.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::shadowsocks {
namespace {

namespace asio = boost::asio;
using test::bytes;
using test::run_task;
using test::sa;
using test::ScriptedStream;

// The result of socks_addr_from_host_port is dereferenced unchecked, so pass a host and port that
// do form an address. The tests use both a literal address and a name, because the outbound treats
// replies for the two differently.
Session session_to(const std::string& host, std::uint16_t port) {
    Session s = new_default_session();
    s.destination = *socks_addr_from_host_port(host, port);
    return s;
}

// A small memory of salts, enough for a test.
std::shared_ptr<SaltFilter> salts() {
    // Up to 64 salts go into one filter of 4096 bits, which is 64 bits per salt. Each call makes a
    // new memory, so two handlers share no seen salts unless a test hands both the same pointer.
    return std::make_shared<SaltFilter>(64, 1 << 12);
}

// The password is fixed to "pw", the one the handlers under test are built with, so this codec
// opens what they seal and seals what they can open. The method must be a supported one, as the
// result is dereferenced unchecked.
SharedDatagramCipher cipher_of(std::string_view method) {
    return *ShadowsocksDatagramCipher::create(method, "pw");
}

// The plaintext of a packet (opened with our codec, whose format the stream tests pin).
Bytes open_copy(const ShadowsocksDatagramCipher& c, Bytes packet) {
    // The packet comes in by value, so whatever decrypting does to its buffer leaves the caller's
    // recorded bytes as they were. On failure the message is reported and empty bytes are
    // returned, which makes the caller's comparison fail as well.
    auto p = c.decrypt_packet(packet);
    EXPECT_TRUE(p) << p.error().message;
    return p ? Bytes(p->begin(), p->end()) : Bytes{};
}

TEST(ShadowsocksDatagram, CodecSizesAndShortPackets) {
    auto c = cipher_of("aes-256-gcm");
    auto packet = c->seal_datagram(SocksAddr(sa("192.0.2.1:53")), bytes("0123456789"));
    ASSERT_TRUE(packet);
    // 32 bytes of salt, 7 of address (type, four address bytes, two port bytes), 10 of payload and
    // a 16-byte tag make 65.
    EXPECT_EQ(packet->size(), 32u + 7 + 10 + 16);
    auto again = c->seal_datagram(SocksAddr(sa("192.0.2.1:53")), bytes("0123456789"));
    // Sealing the same datagram twice must give another salt, and with it another subkey, so the
    // sealed parts differ too. A repeated salt would also make the inbound refuse the second
    // packet as a replay.
    EXPECT_NE(Bytes(packet->begin(), packet->begin() + 32),
              Bytes(again->begin(), again->begin() + 32));
    EXPECT_NE(Bytes(packet->begin() + 32, packet->end()), Bytes(again->begin() + 32, again->end()));
    // Nothing to encrypt gives an empty packet rather than a salt with a tag. That is why the
    // empty body further down has to be sealed by hand.
    EXPECT_EQ(c->encrypt_packet({})->size(), 0u);

    // The least length is salt plus tag, 32 + 16 = 48. At 31 bytes even the salt is incomplete,
    // and 40 leaves 8 bytes where the tag needs 16. At 48 and 65 the length passes and
    // authentication fails instead.
    struct Case {
        std::size_t size;
        std::string error;
    } cases[] = {
        {31, "short packet"}, {40, "short packet"}, {48, "crypto error"}, {65, "crypto error"}};
    for (const auto& k : cases) {
        Bytes junk(k.size, 0x5A);
        auto r = c->decrypt_packet(junk);
        ASSERT_FALSE(r) << k.size;
        EXPECT_EQ(r.error().message, k.error) << k.size;
    }
    // Salt and tag alone open to nothing, which holds no address.
    auto empty_body = [&] {
        Bytes p(32, 7);
        // Repeats the codec's key steps by hand: master key from the password, then a subkey from
        // that key and the salt, here 32 bytes of 7. Sealing an empty buffer leaves just the
        // 16-byte tag, so the packet is 48 bytes long and authenticates.
        auto cipher = *shadowsocks_subkey_cipher(common::AeadAlgorithm::Aes256Gcm,
                                                 derive_master_key("pw", 32), p);
        Bytes sealed;
        EXPECT_TRUE(common::aead_seal(cipher, sealed));
        p.insert(p.end(), sealed.begin(), sealed.end());
        return p;
    }();
    auto plain = c->decrypt_packet(empty_body);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
    Bytes out(64);
    // Authentication passed, but a datagram has to begin with an address, so empty plaintext must
    // be refused here and not read past its end.
    EXPECT_FALSE(ShadowsocksDatagramCipher::take_datagram(*plain, out));
}

TEST(ShadowsocksDatagram, OutboundSealsTowardsTheServerAndSkipsStrangers) {
    asio::io_context io;
    ShadowsocksOutboundDatagramHandler handler("127.0.0.1", 8388, "aes-256-gcm", "pw");
    EXPECT_EQ(handler.connect_address(), ConnectAddress::server(Network::Udp, "127.0.0.1", 8388));
    EXPECT_EQ(handler.transport_kind(), DatagramTransportKind::OverUdp);
    // A second codec with the same method and password plays the server: it opens what the handler
    // sent and seals the reply.
    auto c = cipher_of("aes-256-gcm");

    for (bool domain : {false, true}) {
        SCOPED_TRACE(domain ? "towards a name" : "towards an address");
        auto fake = std::make_unique<test::FakeOutboundDatagram>();
        // The handler takes ownership of the fake, so the shared state is picked up first; it is
        // the way to see sent packets and feed replies afterwards.
        auto shared = fake->shared;
        auto session = domain ? session_to("dns.test", 53) : session_to("192.0.2.1", 53);
        auto d = run_task(
            io, handler.handle(session, OutboundTransport{OutboundDatagramPtr(std::move(fake))}));
        ASSERT_TRUE(d) << d.error().message;
        auto [recv, send] = (*d)->split();

        auto n = run_task(io, send->send_to(bytes("0123456789"), SocksAddr(sa("192.0.2.1:53"))));
        ASSERT_TRUE(n);
        // The count returned is that of the sealed packet, 32 + 7 + 10 + 16 = 65, not the 10
        // payload bytes the caller passed.
        EXPECT_EQ(*n, 65u);
        ASSERT_EQ(shared->sent.size(), 1u);
        // On the wire the packet goes to the server, while the real target travels inside it,
        // sealed ahead of the payload.
        EXPECT_EQ(shared->sent[0].second, SocksAddr(sa("127.0.0.1:8388")));
        Bytes want;
        write_socks_addr(SocksAddr(sa("192.0.2.1:53")), want, SocksAddrWireForm::PortLast);
        want.insert(want.end(), {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
        EXPECT_EQ(open_copy(*c, shared->sent[0].first), want);

        // A stranger's junk is skipped; the server's reply follows.
        ASSERT_TRUE(shared->replies.try_send({Bytes(80, 0x11), SocksAddr(sa("203.0.113.9:9"))}));
        // The two junk packets fail in different ways: 80 bytes are long enough to be tried and do
        // not authenticate, 5 bytes cannot even hold the salt. Neither may end the receive call or
        // come out of it as an error.
        ASSERT_TRUE(shared->replies.try_send({Bytes(5, 0x11), SocksAddr(sa("203.0.113.9:9"))}));
        ASSERT_TRUE(shared->replies.try_send(
            {*c->seal_datagram(SocksAddr(sa("198.51.100.7:53")), bytes("reply")),
             SocksAddr(sa("127.0.0.1:8388"))}));
        Bytes buf(2048);
        auto r = run_task(io, recv->recv_from(buf));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)),
                  bytes("reply"));
        // For a session towards a name, the reply is reported as coming from that name, since the
        // client knows no address for it. For a session towards an address, the source sealed in
        // the reply is passed on, even though it differs from the target 192.0.2.1.
        EXPECT_EQ(r->second, domain ? session.destination : SocksAddr(sa("198.51.100.7:53")));
        shared->replies.close();
    }

    // Kind 0 passes no transport and kind 1 passes a stream. The handler carries its packets over
    // a datagram transport, so both must be refused with the same error.
    for (int kind = 0; kind < 2; ++kind) {
        std::optional<OutboundTransport> t;
        if (kind == 1)
            t = OutboundTransport{
                ProxyStreamPtr(std::make_unique<ScriptedStream>(std::deque<Bytes>{}))};
        auto d = run_task(io, handler.handle(session_to("192.0.2.1", 53), std::move(t)));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message, "invalid ss input");
    }
}

TEST(ShadowsocksInbound, DatagramsOpenedRepliesSealedBadAndRepeatedPacketsWarn) {
    asio::io_context io;
    ShadowsocksInboundDatagramHandler handler("aes-128-gcm", "pw", salts());
    auto c = cipher_of("aes-128-gcm");
    auto inner = std::make_unique<test::ScriptedInboundDatagram>();
    // Kept before the fake is moved into the handler; the test queues client packets and reads the
    // sealed replies through it.
    auto shared = inner->shared;
    Bytes addr_only;
    write_socks_addr(SocksAddr(sa("192.0.2.1:53")), addr_only, SocksAddrWireForm::PortLast);
    // The packets are received in the order queued here, so the expectations below must follow the
    // same order. With aes-128-gcm the salt takes 16 of these 20 bytes and leaves 4, too few for a
    // 16-byte tag.
    shared->incoming.push_back({Bytes(20, 1), sa("127.0.0.1:5000")});
    // This one authenticates, so it gets past the codec and fails at the address, whose type byte
    // is 2.
    shared->incoming.push_back({*c->encrypt_packet(bytes("\x02xyz")), sa("127.0.0.1:5000")});
    // An address with nothing after it is a valid datagram with an empty payload, and is delivered
    // as one.
    shared->incoming.push_back({*c->encrypt_packet(addr_only), sa("127.0.0.1:5000")});
    // Sealed once and queued three times, so all three copies carry the same salt. Sealing it anew
    // for each push would give fresh salts and no replay.
    const Bytes query = *c->seal_datagram(SocksAddr(sa("192.0.2.1:53")), bytes("query"));
    shared->incoming.push_back({query, sa("127.0.0.1:5001")});
    // The same packet again, from the same client and from another: a replay, whoever sends it.
    shared->incoming.push_back({query, sa("127.0.0.1:5001")});
    shared->incoming.push_back({query, sa("127.0.0.1:5002")});

    auto t = run_task(io, handler.handle(std::move(inner)));
    ASSERT_TRUE(t);
    auto& item = std::get<InboundDatagramItem>(*t);
    // The item carries no session, because one socket serves many clients and targets: the source
    // and destination come with each received datagram.
    EXPECT_FALSE(item.session);
    EXPECT_EQ(item.datagram->into_socket().error().message, "not implemented");
    auto [recv, send] = item.datagram->split();
    Bytes buf(2048);
    // Expects the next receive to fail with a warning, the kind after which receiving goes on. The
    // calls after each warning prove that one bad packet does not end the datagram object.
    auto warn = [&](const std::string& text) {
        auto r = run_task(io, recv->recv_from(buf));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DatagramRecvError::Kind::Warn);
        EXPECT_EQ(r.error().error.message, text);
    };
    warn("Decrypt payload failed: short packet");
    warn("Parse target address failed: invalid address type");
    auto empty = run_task(io, recv->recv_from(buf));
    ASSERT_TRUE(empty);
    // Length 0 here is a delivered datagram, not the end of input, and its destination is still
    // filled in.
    EXPECT_EQ(empty->len, 0u);
    EXPECT_EQ(empty->destination, SocksAddr(sa("192.0.2.1:53")));
    auto q = run_task(io, recv->recv_from(buf));
    ASSERT_TRUE(q);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), bytes("query"));
    // The client's own address comes back as the source; the reply below is sent to it.
    EXPECT_EQ(q->source.source_addr, sa("127.0.0.1:5001"));
    // The first copy was accepted and its salt remembered. The second copy, from the same client,
    // and the third, from port 5002, give the same warning, so the salt memory is not kept per
    // client.
    warn("Decrypt payload failed: repeated salt");
    warn("Decrypt payload failed: repeated salt");

    auto n = run_task(
        io, send->send_to(bytes("hello"), SocksAddr(sa("192.0.2.1:53")), sa("127.0.0.1:5001")));
    ASSERT_TRUE(n);
    ASSERT_EQ(shared->sent.size(), 1u);
    // 16 bytes of salt, 7 of address, 5 of "hello" and a 16-byte tag make 44.
    EXPECT_EQ(shared->sent[0].payload.size(), 16u + 7 + 5 + 16);
    EXPECT_EQ(shared->sent[0].client, sa("127.0.0.1:5001"));
    // A reply has the same layout as a query, but its address names the source the reply came
    // from, not the client it goes to.
    Bytes want = addr_only;
    want.insert(want.end(), {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(open_copy(*c, shared->sent[0].payload), want);
}

// A client side made with our stream over a scripted connection: what the inbound makes of it.
Bytes client_wire(std::string_view password, const Bytes& plaintext) {
    // The scripted connection has nothing to read and just records what is written. The stream
    // owns it, so the bytes have to be copied out through the raw pointer before the stream goes
    // out of scope at the return.
    asio::io_context io;
    auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{});
    auto* raw = inner.get();
    auto s = *new_shadowsocks_stream(std::move(inner), "chacha20-ietf-poly1305", password);
    // The coroutine reaches its captures through the lambda object, a temporary that lives to the
    // end of this statement. That is long enough because run_task finishes the coroutine before it
    // returns.
    run_task(io, [&]() -> Task<void> { EXPECT_TRUE(co_await write_all(*s, plaintext)); }());
    return raw->written();
}

TEST(ShadowsocksInbound, StreamAddressAndFirstBytes) {
    Bytes head;
    write_socks_addr(*socks_addr_from_host_port("origin.test", 80), head,
                     SocksAddrWireForm::PortLast);
    Bytes with_data = head;
    const Bytes request(100, 'r');
    with_data.insert(with_data.end(), request.begin(), request.end());
    // Seven bytes, as long as an IPv4 address head, so the length is right and the type byte 2
    // alone is what gets refused.
    Bytes type2 = bytes("\x02");
    type2.insert(type2.end(), {0, 0, 0, 0, 0, 80});
    const Bytes good = client_wire("pw", with_data);
    // The salt is 32 bytes, so a cut at 20 falls inside it and a cut at 32 right behind it. A bare
    // stream reader takes the second for a clean end, but here an address is still owed, so it is
    // an early end. That wire also repeats the salt of the first case, yet the early end is what
    // is reported.
    struct Case {
        const char* what;
        Bytes wire;
        std::string error;
    } cases[] = {
        {"address and 100 bytes", good, ""},
        {"closed at once", {}, "early eof"},
        {"closed within the salt", Bytes(good.begin(), good.begin() + 20), "early eof"},
        {"closed after the salt", Bytes(good.begin(), good.begin() + 32), "early eof"},
        {"another password", client_wire("other", with_data), "crypto error"},
        {"address type 2", client_wire("pw", type2), "invalid address type"},
    };
    // One handler, and so one salt memory, serves all the cases. The wires made by separate
    // client_wire calls do not collide, as each call draws its own random salt.
    ShadowsocksInboundStreamHandler handler("chacha20-ietf-poly1305", "pw", salts());
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto t = run_task(
            io, handler.handle(new_default_session(),
                               std::make_unique<ScriptedStream>(std::deque<Bytes>{c.wire})));
        if (!c.error.empty()) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(t) << t.error().message;
        auto& item = std::get<InboundStreamItem>(*t);
        EXPECT_EQ(item.session.destination, *socks_addr_from_host_port("origin.test", 80));
        Bytes buf(4096);
        // The address and the request were sealed in one chunk. The handler takes the 15 address
        // bytes off the front, and the 100 bytes behind them must still come out of the first
        // read.
        auto n = run_task(io, item.stream->read(buf));
        ASSERT_TRUE(n);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), request);
    }
    // Constructing a handler with an unknown method does not fail; the error comes from each
    // handle call, before any byte of the stream is needed.
    ShadowsocksInboundStreamHandler unknown("rc4-md5", "pw", salts());
    asio::io_context io;
    auto t = run_task(io, unknown.handle(new_default_session(),
                                         std::make_unique<ScriptedStream>(std::deque<Bytes>{})));
    EXPECT_EQ(t.error().message, "create AEAD cipher failed: unsupported cipher: rc4-md5");
}

TEST(ShadowsocksSaltFilter, RemembersRotatesAndRarelyErrs) {
    // The number fills the first four bytes and the rest stay zero, so different numbers give
    // different salts.
    auto salt = [](std::uint32_t i) {
        Bytes b(32, 0);
        std::memcpy(b.data(), &i, sizeof i);
        return b;
    };
    SaltFilter f(4, 1 << 12);
    EXPECT_FALSE(f.check_and_add(salt(1)));
    // The call answers whether the salt was seen before and remembers it if not, so the same call
    // gives false and then true.
    EXPECT_TRUE(f.check_and_add(salt(1)));
    EXPECT_FALSE(f.check_and_add(salt(2)));
    // Salts 1 to 4 fill the first filter, 5 to 8 the second; salt 9 clears the first.
    for (std::uint32_t i = 3; i <= 9; ++i) EXPECT_FALSE(f.check_and_add(salt(i))) << i;
    EXPECT_FALSE(f.check_and_add(salt(1)));  // forgotten with its filter
    // Salts 5 to 8 are still in the second filter and 9 is in the first, beside the salt 1 just
    // added again. A seen salt must not take a second place: if these checks counted as additions,
    // a filter would be cleared midway and the later salts missed.
    for (std::uint32_t i = 5; i <= 9; ++i) EXPECT_TRUE(f.check_and_add(salt(i))) << i;

    // Both filters full at the inbound's bits per salt: fresh salts are almost never taken for
    // seen ones (about 4 in 10 million expected, so 200 000 fresh ones give none in nearly every
    // run and more than 3 in about one run in 600 000).
    constexpr std::size_t kCapacity = 4096;
    SaltFilter full(kCapacity, kCapacity * (SaltFilter::kFilterBits / SaltFilter::kFilterCapacity));
    // 8192 different salts, enough for two filters of 4096. Even while they fill, no fresh salt
    // may be taken for a seen one.
    for (std::uint32_t i = 0; i < 2 * kCapacity; ++i) ASSERT_FALSE(full.check_and_add(salt(i)));
    int false_seen = 0;
    // Numbering goes on from 8192, so none of these was added before and each true is a false
    // alarm. The checks also add the salts, so the filters keep rotating during the loop.
    for (std::uint32_t i = 2 * kCapacity; i < 2 * kCapacity + 200000; ++i)
        false_seen += full.check_and_add(salt(i));
    EXPECT_LE(false_seen, 3);
}

// A stream sent again is refused like one that does not authenticate, and like one cut short or
// naming a bad address, and none gets an answer: what the client sends is read until it closes,
// then our side ends in order (a reset, or an answer, would tell a prober what it found).
TEST(ShadowsocksInbound, RepeatedOrUnauthenticatedStreamsGetSilence) {
    Bytes head;
    write_socks_addr(*socks_addr_from_host_port("origin.test", 80), head,
                     SocksAddrWireForm::PortLast);
    Bytes type2 = bytes("\x02");
    type2.insert(type2.end(), {0, 0, 0, 0, 0, 80});
    // The recorded stream is sealed once and used again byte for byte, which is what makes it a
    // replay. A second client_wire call would draw a new salt and be accepted.
    const Bytes recorded = client_wire("pw", head), stranger = client_wire("other", head);
    const Bytes junk(5000, 'x'), none;
    ShadowsocksInboundStreamHandler handler("chacha20-ietf-poly1305", "pw", salts());
    // Order matters: the first case is accepted and puts the salt in the handler's memory, which
    // the second then meets. The two cut wires carry that same seen salt but end at byte 20 and
    // byte 40, before the 32-byte salt and 18-byte length block are complete, and report the early
    // end, not the repeat.
    struct Case {
        const char* what;
        Bytes wire;
        // A reference to junk or none, which are declared before the array and outlive it. It
        // holds what the client sends after the opening wire; empty means the client closes
        // straight away.
        const Bytes& then;
        std::string error;
    } cases[] = {
        {"first time", recorded, junk, ""},
        {"sent again", recorded, junk, "repeated salt"},
        {"another password", stranger, junk, "crypto error"},
        {"closed within the salt", Bytes(recorded.begin(), recorded.begin() + 20), none,
         "early eof"},
        {"closed within the length block", Bytes(recorded.begin(), recorded.begin() + 40), none,
         "early eof"},
        {"address type 2", client_wire("pw", type2), junk, "invalid address type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        std::deque<Bytes> reads{c.wire};
        if (!c.then.empty()) reads.push_back(c.then);
        // Shared, so the test can still inspect the connection after the handler has taken its
        // stream, failed and let go of it.
        auto below = std::make_shared<ScriptedStream>(std::move(reads));
        auto t = run_task(io, handler.handle(new_default_session(), testing::share(below)));
        if (c.error.empty()) {
            ASSERT_TRUE(t) << t.error().message;
            continue;
        }
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, c.error);
        // The handler has already returned its error by now, while the reading goes on as work in
        // this io_context. Without running it, the shutdown checked below would not have happened
        // yet.
        io.run_for(std::chrono::seconds(5));  // the silent reader, to the client's end
        EXPECT_TRUE(below->written().empty());
        EXPECT_TRUE(below->is_shut_down());
    }
}

// What the server receives from the outbound, opened with a reading stream.
Bytes server_view(asio::io_context& io, const Bytes& wire, std::string_view method) {
    // Opens the recorded bytes with the same stream class in the reading role; method must be the
    // one the outbound used, as the password is "pw" on both sides.
    auto s = *new_shadowsocks_stream(std::make_unique<ScriptedStream>(std::deque<Bytes>{wire}),
                                     method, "pw");
    return run_task(io, [&]() -> Task<Bytes> {
        Bytes all, buf(65536);
        for (;;) {
            auto n = co_await s->read(buf);
            // An error ends the loop just as a clean end does, and the bytes read so far are
            // returned. Callers see a damaged stream as missing bytes in their comparison.
            if (!n || *n == 0) co_return all;
            all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }());
}

TEST(ShadowsocksOutbound, HeadWithAndWithoutFirstBytes) {
    asio::io_context io;
    auto h = new_shadowsocks_outbound("127.0.0.1", 8388, "aes-256-gcm", "pw", std::nullopt);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->connect_address(), ConnectAddress::server(Network::Tcp, "127.0.0.1", 8388));

    // No client stream: salt, length block, the address of a.bc:443 and its tag.
    {
        auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{});
        auto* raw = inner.get();
        auto s = run_task(io, (*h)->handle(session_to("a.bc", 443), nullptr, std::move(inner)));
        ASSERT_TRUE(s) << s.error().message;
        // The address takes 8 bytes: type, name length, four letters and two port bytes. With 32
        // of salt, 18 of length block and a 16-byte tag that makes 74.
        EXPECT_EQ(raw->written().size(), 74u);
        EXPECT_EQ(raw->flushes(), 0);
    }
    // A client whose first 3000 bytes wait: the head carries 2048 of them, the rest stays.
    {
        const Bytes first(3000, 'c');
        ScriptedStream client({first});
        auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{});
        auto* raw = inner.get();
        auto s = run_task(io, (*h)->handle(session_to("a.bc", 443), &client, std::move(inner)));
        ASSERT_TRUE(s);
        // Type 3 is a name, 4 its length, and 0x01BB is port 443, high byte first and placed last.
        Bytes want = {3, 4, 'a', '.', 'b', 'c', 0x01, 0xBB};
        want.insert(want.end(), 2048, 'c');
        // Address and first bytes share one chunk: 32 + 18 + (8 + 2048) + 16 = 2122. Two separate
        // chunks would cost another 34 bytes and fail here.
        EXPECT_EQ(raw->written().size(), 32u + 18 + want.size() + 16);
        EXPECT_EQ(server_view(io, raw->written(), "aes-256-gcm"), want);
        Bytes rest(4096);
        // 3000 - 2048 = 952 bytes must still be readable from the client, neither lost nor sent
        // twice.
        EXPECT_EQ(*run_task(io, client.read(rest)), 952u);
    }
    auto none = run_task(io, (*h)->handle(session_to("a.bc", 443), nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "invalid input");
}

TEST(ShadowsocksOutbound, PrefixDecodingAndChecks) {
    EXPECT_EQ(percent_decode("%16%03%01"), (Bytes{0x16, 0x03, 0x01}));
    // A percent sign without two hex digits after it is kept as it stands, not dropped or
    // reported. Both letter cases count as hex digits, so %4a and %4A each give J.
    EXPECT_EQ(percent_decode("%zz"), bytes("%zz"));
    EXPECT_EQ(percent_decode("a%4"), bytes("a%4"));
    EXPECT_EQ(percent_decode("%4a%4A%"), bytes("JJ%"));
    // The prefix is checked after decoding. 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot
    // continue. For the 16-byte salt of aes-128-gcm, 17 bytes do not fit, 9 leave 7 random ones
    // and 8 leave the required 8.
    struct Case {
        const char* method;
        std::string prefix;
        std::string error;
    } cases[] = {
        {"aes-256-gcm", "%16%03%01", ""},
        {"aes-256-gcm", "", ""},
        {"aes-256-gcm", "%C3%28", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"aes-128-gcm", std::string(17, 'p'), "prefix length exceeding cipher key length: 17 > 16"},
        {"aes-128-gcm", std::string(9, 'p'),
         "prefix leaves fewer than 8 random salt bytes: 9 of 16"},
        {"aes-128-gcm", std::string(8, 'p'), ""},
        // An unknown method is refused by each session, not by the load.
        {"rc4-md5", std::string(30, 'p'), ""},
    };
    for (const auto& c : cases) {
        auto h = new_shadowsocks_outbound("127.0.0.1", 8388, c.method, "pw", c.prefix);
        EXPECT_EQ(h ? std::string() : h.error().message, c.error) << c.method << " " << c.prefix;
    }
    asio::io_context io;
    // Loading succeeds with the unknown method, and the error appears when a session is handled.
    auto h = *new_shadowsocks_outbound("127.0.0.1", 8388, "rc4-md5", "pw", std::nullopt);
    auto s = run_task(io, h->handle(session_to("a.bc", 443), nullptr,
                                    std::make_unique<ScriptedStream>(std::deque<Bytes>{})));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "create AEAD cipher failed: unsupported cipher: rc4-md5");
}

}  // namespace
}  // namespace vintrel::proxy::shadowsocks
