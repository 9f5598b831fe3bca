#include "connections.hpp"

#include <algorithm>

namespace zelkin::backend {

ConnectionBudget::ConnectionBudget(unsigned per_client, Ended ended, Forget forget)
    : per_client_(per_client), ended_(std::move(ended)), forget_(std::move(forget)) {}

ConnectionBudget::~ConnectionBudget() {
    for (auto& [client, connections] : held_)
        for (Connection c : connections) forget_(c);
}

bool ConnectionBudget::admit(const std::string& client, Connection connection) {
    auto& connections = held_[client];
    if (connections.size() >= per_client_) {
        const auto gone = std::stable_partition(connections.begin(), connections.end(), [&](Connection c) { return !ended_(c); });
        std::for_each(gone, connections.end(), forget_);
        connections.erase(gone, connections.end());
    }
    if (connections.size() >= per_client_) return false;
    connections.push_back(connection);
    return true;
}

size_t ConnectionBudget::held(const std::string& client) const {
    auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second.size();
}

}  // namespace zelkin::backend
