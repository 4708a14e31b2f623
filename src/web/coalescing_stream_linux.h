#pragma once

// A stream layer that can hold writes back and send them as one: between
// hold() and release(), every write is copied into memory and reported done
// at once, and release() sends what was held in one write to the layer below
// (a large batch leaves in pieces of kSendAt bytes).
// A batch of small WebSocket messages then costs one system call and one
// segment rather than one of each per message.
//
// Reads pass through with two things done on the way: every arrival is
// reported (onReceived), which is how the connection knows its backend is
// alive, and text frames are marked binary (see FrameKindRewriter), so the
// WebSocket stream above hands their bytes on without judging their UTF-8.
//
// While writes are held, the layer above may also write synchronously: the
// bytes are copied and nothing blocks, so a whole batch can be framed in one
// go without a round through the I/O loop per message.
//
// Everything here runs on the stream's one I/O thread, as the WebSocket
// stream above it does.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kestrune::web::beastio {

// Follows the bytes a WebSocket client receives (the upgrade's response
// head, then frames) and turns each text frame's opcode into binary's. The
// WebSocket stream refuses a text message whose bytes are not UTF-8 by
// closing with 1007; the agent's decoder instead repairs such bytes with
// U+FFFD, and the frame's kind means nothing to it, so the judgement is left
// to the decoder.
class FrameKindRewriter {
public:
    void scan(unsigned char* data, std::size_t size) {
        std::size_t i = 0;
        while (i < size) {
            switch (phase_) {
            case Phase::responseHead: {
                static constexpr unsigned char kEnd[4] = {'\r', '\n', '\r', '\n'};
                const unsigned char b = data[i++];
                matched_ = b == kEnd[matched_] ? matched_ + 1 : (b == '\r' ? 1 : 0);
                if (matched_ == 4) {
                    phase_ = Phase::header;
                    have_ = 0;
                }
                break;
            }
            case Phase::header: {
                unsigned char& b = data[i++];
                if (have_ == 0 && (b & 0x0f) == kTextOpcode) {
                    b = static_cast<unsigned char>((b & 0xf0) | kBinaryOpcode);
                }
                header_[have_++] = b;
                if (have_ == headerBytes()) {
                    payloadLeft_ = payloadLength();
                    have_ = 0;
                    phase_ = payloadLeft_ > 0 ? Phase::payload : Phase::header;
                }
                break;
            }
            case Phase::payload: {
                const std::uint64_t take = std::min<std::uint64_t>(payloadLeft_, size - i);
                i += static_cast<std::size_t>(take);
                payloadLeft_ -= take;
                if (payloadLeft_ == 0) {
                    phase_ = Phase::header;
                }
                break;
            }
            }
        }
    }

private:
    static constexpr unsigned char kTextOpcode = 0x1;
    static constexpr unsigned char kBinaryOpcode = 0x2;
    enum class Phase { responseHead, header, payload };

    // The header's length as far as it is known: two bytes tell the rest.
    std::size_t headerBytes() const {
        if (have_ < 2) {
            return 2;
        }
        const unsigned len7 = header_[1] & 0x7f;
        const std::size_t extended = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
        return 2 + extended + ((header_[1] & 0x80) ? 4 : 0);
    }

    std::uint64_t payloadLength() const {
        const unsigned len7 = header_[1] & 0x7f;
        if (len7 < 126) {
            return len7;
        }
        const std::size_t bytes = len7 == 126 ? 2 : 8;
        std::uint64_t length = 0;
        for (std::size_t k = 0; k < bytes; ++k) {
            length = (length << 8) | header_[2 + k];
        }
        return length;
    }

    Phase phase_ = Phase::responseHead;
    unsigned matched_ = 0;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
    std::uint64_t payloadLeft_ = 0;
};

template <class Next>
class CoalescingStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto done, const Buffers& into) {
                next_.async_read_some(
                    into, [this, into, done = std::move(done)](boost::system::error_code ec, std::size_t n) mutable {
                        received(into, n);
                        done(ec, n);
                    });
            },
            handler, buffers);
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        const std::size_t n = next_.read_some(buffers, ec);
        received(buffers, n);
        return n;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    // Called whenever bytes have arrived, on the I/O thread.
    void onReceived(std::function<void()> callback) { onReceived_ = std::move(callback); }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto done, const Buffers& data) {
                if (closeWithoutStatus_ && isCloseWithStatus(data)) {
                    writeCloseWithoutStatus(std::move(done), data);
                    return;
                }
                if (!holding_ && !sending_) {
                    ++passingThrough_;
                    next_.async_write_some(
                        data, [this, done = std::move(done)](boost::system::error_code ec, std::size_t n) mutable {
                            --passingThrough_;
                            done(ec, n);
                        });
                    return;
                }
                const std::size_t copied = append(data);
                boost::asio::post(next_.get_executor(),
                                  boost::beast::bind_front_handler(std::move(done), failed_, copied));
            },
            handler, buffers);
    }

    // Blocks on the layer below unless writes are held or being sent, in
    // which case the bytes are copied and the call returns at once.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (!holding_ && !sending_) {
            return next_.write_some(buffers, ec);
        }
        const std::size_t copied = append(buffers);
        ec = failed_;
        return copied;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t written = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return written;
    }

    // The next close frame written leaves without its body: the answer to
    // a close frame that carried no status must carry none either, and the
    // WebSocket stream above would answer with status 1000.
    void sendNextCloseWithoutStatus() { closeWithoutStatus_ = true; }

    // From now on writes are held until release().
    void hold() {
        holding_ = true;
        failed_ = {};
    }

    // Whether a synchronous write would only be copied and would land after
    // every byte written so far: writes are held, and no earlier write of
    // the layer above is still on its way to the socket by itself.
    bool holdsEveryWrite() const noexcept { return holding_ && passingThrough_ == 0; }

    // Whether held bytes are on their way to the socket; their sending only
    // moves on between handlers of the I/O loop.
    bool sendingHeld() const noexcept { return sending_; }

    // Sends everything held, and whatever is written meanwhile, then calls
    // done(error). The first failure drops the rest, and every write held
    // after it fails too.
    void release(std::function<void(boost::system::error_code)> done) {
        holding_ = false;
        released_ = std::move(done);
        if (!sending_) {
            sendHeld();
        }
    }

private:
    template <class Buffers>
    void received(const Buffers& into, std::size_t n) {
        if (n == 0) {
            return;
        }
        for (auto it = boost::asio::buffer_sequence_begin(into); n > 0 && it != boost::asio::buffer_sequence_end(into);
             ++it) {
            const boost::asio::mutable_buffer piece(*it);
            const std::size_t used = std::min(n, piece.size());
            frames_.scan(static_cast<unsigned char*>(piece.data()), used);
            n -= used;
        }
        if (onReceived_) {
            onReceived_();
        }
    }

    // A client's close frame with a status and no reason: FIN and the close
    // opcode, the mask bit and a length of 2, the mask key, the status.
    static constexpr std::size_t kCloseWithStatusBytes = 8;

    template <class Buffers>
    static bool isCloseWithStatus(const Buffers& data) {
        if (boost::asio::buffer_size(data) != kCloseWithStatusBytes) {
            return false;
        }
        unsigned char head[2];
        boost::asio::buffer_copy(boost::asio::buffer(head), data);
        return head[0] == 0x88 && head[1] == 0x82;
    }

    // Sends the frame with a length of 0 and its mask key alone, and reports
    // the whole frame written, as the layer above expects.
    template <class Done, class Buffers>
    void writeCloseWithoutStatus(Done done, const Buffers& data) {
        closeWithoutStatus_ = false;
        boost::asio::buffer_copy(boost::asio::buffer(emptyClose_), data);
        emptyClose_[1] = static_cast<char>(0x80);
        const auto frame = boost::asio::buffer(emptyClose_.data(), emptyClose_.size() - 2);
        if (!holding_ && !sending_) {
            ++passingThrough_;
            boost::asio::async_write(next_, frame,
                                     [this, done = std::move(done)](boost::system::error_code ec, std::size_t) mutable {
                                         --passingThrough_;
                                         done(ec, ec ? 0 : kCloseWithStatusBytes);
                                     });
            return;
        }
        append(frame);
        boost::asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(done), failed_,
                                                                                 failed_ ? 0 : kCloseWithStatusBytes));
    }

    // Copies a write into the held bytes; also while held bytes are being
    // sent, so that what the layer above writes meanwhile goes out after
    // them, in order. Nothing is kept after a failure.
    template <class Buffers>
    std::size_t append(const Buffers& data) {
        if (failed_) {
            return 0;
        }
        const std::size_t offset = held_.size();
        held_.resize(offset + boost::asio::buffer_size(data));
        const std::size_t copied =
            boost::asio::buffer_copy(boost::asio::buffer(held_.data() + offset, held_.size() - offset), data);
        if (!sending_ && held_.size() >= kSendAt) {
            sendHeld();
        }
        return copied;
    }

    // Held bytes start to leave once there are this many, so that a large
    // batch neither sits whole in memory nor hides a dead connection until
    // its last message is framed.
    static constexpr std::size_t kSendAt = 256 * 1024;
    // A buffer larger than this is not kept for the next batch.
    static constexpr std::size_t kKeptCapacity = 2 * kSendAt;

    void sendHeld() {
        if (held_.empty() || failed_) {
            sending_ = false;
            held_.clear();
            trim(held_);
            trim(inFlight_);
            if (!holding_ && released_) {
                auto done = std::move(released_);
                released_ = nullptr;
                const auto failed = std::exchange(failed_, {});
                done(failed);
            }
            return;
        }
        sending_ = true;
        inFlight_.swap(held_);
        held_.clear();
        boost::asio::async_write(next_, boost::asio::buffer(inFlight_),
                                 [this](boost::system::error_code ec, std::size_t) {
                                     inFlight_.clear();
                                     if (ec) {
                                         failed_ = ec;
                                     }
                                     sendHeld();
                                 });
    }

    static void trim(std::string& buffer) {
        if (buffer.capacity() > kKeptCapacity) {
            std::string().swap(buffer);
        }
    }

    Next next_;
    FrameKindRewriter frames_;
    std::function<void()> onReceived_;
    bool holding_ = false;
    bool sending_ = false;
    int passingThrough_ = 0;           // writes handed straight to the layer below, not yet done
    boost::system::error_code failed_; // the first failure since hold()
    std::function<void(boost::system::error_code)> released_;
    std::string held_;
    std::string inFlight_;
    bool closeWithoutStatus_ = false;
    std::array<char, kCloseWithStatusBytes> emptyClose_{};
};

// Closing the WebSocket closes the layer below.
template <class Next>
void teardown(boost::beast::role_type role, CoalescingStream<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

} // namespace kestrune::web::beastio
