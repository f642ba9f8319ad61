// The demo's simulated web shop: its endpoints, answers, clients and users,
// and the request with number n of a run, a pure function of the seed and n.
// The demo records these requests; its tests generate the same ones to know
// what the demo must show.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace demo {

struct endpoint_info {
    const char* path;
    unsigned weight;          // share of the requests
    unsigned error_permille;  // 5xx answers
    std::int64_t latency_us;  // typical latency
};
inline constexpr std::array<endpoint_info, 8> kEndpoints{{
    {"/", 20, 2, 800},
    {"/search", 18, 6, 12000},
    {"/product", 22, 3, 3000},
    {"/cart", 10, 4, 2500},
    {"/checkout", 4, 15, 25000},
    {"/login", 6, 8, 9000},
    {"/api/v1/items", 12, 5, 1500},
    {"/static/app.js", 8, 1, 150},
}};
inline constexpr unsigned kWeightSum = [] {
    unsigned s = 0;
    for (const endpoint_info& e : kEndpoints) s += e.weight;
    return s;
}();
inline constexpr std::array<int, 5> kStatuses{200, 304, 404, 500, 503};
inline constexpr std::array<const char*, 4> kRegions{"eu-west", "eu-north", "us-east", "ap-south"};
inline constexpr std::size_t kClients = 5000;
inline constexpr std::uint32_t kUsers = 60000;
inline constexpr std::size_t kTopK = 10;
inline constexpr std::int64_t kLatencyMax = 60'000'000;  // one minute, in microseconds

inline std::uint64_t mix(std::uint64_t x) {  // splitmix64
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Clients are drawn with Zipf weights 1/rank: a few of them dominate.
class client_table {
public:
    client_table() {
        double total = 0;
        for (std::size_t r = 0; r < kClients; ++r) {
            char name[32];
            std::snprintf(name, sizeof name, "client-%04zu", r + 1);
            names_.emplace_back(name);
            total += 1.0 / double(r + 1);
            cumulative_.push_back(total);
        }
        for (double& c : cumulative_) c /= total;
    }
    std::size_t draw(std::uint64_t h) const {
        const double u = double(h >> 11) * 0x1p-53;  // [0, 1)
        const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
        return std::min(std::size_t(it - cumulative_.begin()), kClients - 1);
    }
    const std::string& name(std::size_t c) const { return names_[c]; }

private:
    std::vector<std::string> names_;
    std::vector<double> cumulative_;
};

struct event {
    std::size_t endpoint, status, client, region;
    std::uint32_t user;
    std::int64_t latency_us, bytes;
};

inline event make_event(const client_table& clients, std::uint64_t seed, std::uint64_t n) {
    const std::uint64_t h1 = mix(seed ^ mix(n));
    const std::uint64_t h2 = mix(h1);
    const std::uint64_t h3 = mix(h2);
    event e{};
    unsigned pick = unsigned(h1 % kWeightSum);
    while (pick >= kEndpoints[e.endpoint].weight) pick -= kEndpoints[e.endpoint++].weight;
    const endpoint_info& ep = kEndpoints[e.endpoint];

    const unsigned s = unsigned((h1 >> 16) % 1000);
    if (s < ep.error_permille) e.status = s % 3 == 0 ? 4 : 3;  // 503, 500
    else if (s < ep.error_permille + 30) e.status = 2;       // 404
    else if (s < ep.error_permille + 70) e.status = 1;       // 304
    else e.status = 0;                                       // 200

    e.user = std::uint32_t((h1 >> 32) % kUsers);
    e.client = clients.draw(h2);
    e.region = (h2 & 0xff) % kRegions.size();
    e.bytes = e.status == 1 ? 0 : 200 + std::int64_t((h3 >> 40) % 20000);

    // Half the typical latency plus an exponential tail; 1 % are ten times slower.
    const double u = double((h3 >> 11) + 1) * 0x1p-53;  // (0, 1]
    e.latency_us = ep.latency_us / 2 + std::int64_t(double(ep.latency_us) * -std::log(u) / 2);
    if ((h3 & 0x3ff) < 10) e.latency_us *= 10;
    e.latency_us = std::clamp<std::int64_t>(e.latency_us, 1, kLatencyMax);
    return e;
}

}  // namespace demo
