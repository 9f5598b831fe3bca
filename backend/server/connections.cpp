/*
 * Keeps the connections admitted for each client address, plus a running total. Ended connections
 * are looked for only when a limit is reached; tidy removes them and hands them to forget_, and
 * the destructor forgets whatever is still held.
 */
#include "connections.hpp"

#include <algorithm>

namespace zelkin::backend {

ConnectionBudget::ConnectionBudget(unsigned per_client, unsigned total, Ended ended, Forget forget)
    : per_client_(per_client), total_(total), ended_(std::move(ended)), forget_(std::move(forget)) {}

ConnectionBudget::~ConnectionBudget() {
    for (auto& [client, connections] : held_)
        for (Connection c : connections) forget_(c);
}

void ConnectionBudget::tidy(std::vector<Connection>& connections) {
    // Live connections keep their order at the front; each ended one is forgotten and subtracted
    // from the total.
    const auto gone = std::stable_partition(connections.begin(), connections.end(), [&](Connection c) { return !ended_(c); });
    std::for_each(gone, connections.end(), forget_);
    total_held_ -= static_cast<size_t>(connections.end() - gone);
    connections.erase(gone, connections.end());
}

bool ConnectionBudget::admit(const std::string& client, Connection connection) {
    // operator[] adds an empty entry for a new client even when admission then fails; a later
    // sweep at the total removes it.
    auto& connections = held_[client];
    if (connections.size() >= per_client_) tidy(connections);
    if (connections.size() >= per_client_) return false;
    if (total_held_ >= total_) {
        // The caller's own entry is kept even when empty, since connections still refers to it.
        for (auto it = held_.begin(); it != held_.end();) {
            tidy(it->second);
            // Addresses holding nothing go, so that the map stays as small as the total.
            if (it->second.empty() && &it->second != &connections) it = held_.erase(it);
            else ++it;
        }
    }
    if (total_held_ >= total_) return false;
    connections.push_back(connection);
    ++total_held_;
    return true;
}

size_t ConnectionBudget::held(const std::string& client) const {
    auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second.size();
}

}  // namespace zelkin::backend
