/*
 * Decides for each upstream address whether a dial may send its SOCKS5 handshake in one write.
 * claim hands out a ticket by the address's state, settle turns the handshake's outcome into a new
 * state, and the ticket's destructor returns a probe that is still undecided. Each access to known
 * holds mu, and that destructor locks it too, so a ticket must not die in a thread already holding
 * mu.
 */
#include "upstream/pipelining.hpp"

namespace vkch::upstream {

PipeliningMemory::Ticket::Ticket(Ticket&& o) noexcept
    : memory(o.memory), key(std::move(o.key)), w(o.w) {
    // The emptied source no longer gives anything back, so moving a probe's ticket cannot release
    // the probe early.
    o.memory = nullptr;
}

PipeliningMemory::Ticket::~Ticket() {
    if (memory != nullptr && w == Way::probe) {
        memory->giveBack(key);
    }
}

PipeliningMemory::Ticket PipeliningMemory::claim(const std::string& addr, bool allowed) {
    if (!allowed) {
        return Ticket(nullptr, {}, Way::stepByStep);
    }
    std::lock_guard lock(mu);
    // An address not seen before is inserted as unknown, the enum's zero value, so its first
    // allowed dial probes.
    auto& st = known[addr];
    switch (st) {
        case State::proven:
            return Ticket(this, addr, Way::pipelined);
        case State::unknown:
            st = State::probing;
            return Ticket(this, addr, Way::probe);
        case State::probing:
        case State::refused:
            break;
    }
    return Ticket(this, addr, Way::stepByStep);
}

void PipeliningMemory::settle(Ticket& t, bool answered, bool faulted) {
    if (t.memory == nullptr || t.w == Way::stepByStep) {
        return;
    }
    std::lock_guard lock(mu);
    auto& st = known[t.key];
    if (faulted) {
        // A fault also overrides proven.
        st = State::refused;
    } else if (answered && st != State::refused) {
        st = State::proven;
    }
    // A probe that showed neither stays "probing" until its ticket goes and gives it back.
}

void PipeliningMemory::giveBack(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = known.find(key);
    if (it != known.end() && it->second == State::probing) {
        it->second = State::unknown;
    }
}

bool PipeliningMemory::proven(const std::string& addr) const {
    std::lock_guard lock(mu);
    auto it = known.find(addr);
    return it != known.end() && it->second == State::proven;
}

bool PipeliningMemory::refused(const std::string& addr) const {
    std::lock_guard lock(mu);
    auto it = known.find(addr);
    return it != known.end() && it->second == State::refused;
}

void PipeliningMemory::refuse(const std::string& addr) {
    std::lock_guard lock(mu);
    known[addr] = State::refused;
}

}  // namespace vkch::upstream
