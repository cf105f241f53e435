#pragma once

// What is known of each upstream address's way with pipelined SOCKS5 handshakes, kept for the
// life of the process (changes of the upstream settings included).

#include <mutex>
#include <string>
#include <unordered_map>

namespace vkch::upstream {

/// The rule for how each dial shakes hands, and what earlier dials showed, under its own lock.
/// A dial claims a ticket before it shakes hands and settles it with the outcome.
class PipeliningMemory {
public:
    enum class Way : unsigned char {
        stepByStep,  ///< each message waits for the previous reply
        pipelined,   ///< every message in one write: the upstream proved it copes
        probe,       ///< pipelined, to learn whether the upstream copes
    };

    /// One dial's claim. A probe that is never settled (the dial failed on the way, or its
    /// task was torn down) is given back when the ticket goes, so that a later dial may probe.
    class Ticket {
    public:
        Ticket(Ticket&& o) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket();
        Way way() const { return w; }

    private:
        friend class PipeliningMemory;
        Ticket(PipeliningMemory* m, std::string k, Way way)
            : memory(m), key(std::move(k)), w(way) {}
        PipeliningMemory* memory;
        std::string key;
        Way w;
    };

    /// How the next dial to addr shakes hands: step by step when pipelining is off (allowed
    /// false) or addr refused it; pipelined once addr proved it copes; while that is unknown,
    /// one dial at a time probes and the others go step by step.
    Ticket claim(const std::string& addr, bool allowed);
    /// Settles t with what its pipelined handshake showed: a fault refuses the address for
    /// the rest of the run; a well-formed reply to the request proves it copes (unless it
    /// was refused meanwhile). A ticket that did not pipeline records nothing; a probe that
    /// showed neither is given back with its ticket.
    void settle(Ticket& t, bool answered, bool faulted);

    /// Whether addr proved it copes.
    bool proven(const std::string& addr) const;
    /// Whether addr is refused: every dial to it goes step by step.
    bool refused(const std::string& addr) const;
    /// Refuses addr.
    void refuse(const std::string& addr);

private:
    enum class State : unsigned char { unknown, probing, proven, refused };
    void giveBack(const std::string& key);

    mutable std::mutex mu;
    std::unordered_map<std::string, State> known;
};

}  // namespace vkch::upstream
