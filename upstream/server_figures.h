// What the status page shows of an application's servers: a copy of each server's figures, and
// their renderings for the page's four formats. Addresses are the module's own texts (digits,
// letters, '.', '-', '_' and ':' only); the application's name is escaped by the caller's page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.h"
#include "upstream/balancer.h"

namespace upstream {

struct ServerFigures {
  char address[kAddressRoom] = {};
  char line[kAddressRoom] = {};
  uint32_t weight = 1;
  bool backup = false;
  State state = State::Up;
  Cause downCause = Cause::Refused;
  uint64_t downForMs = 0;       // down or probing: since when
  uint32_t busy = 0;
  uint32_t idle = 0;
  uint32_t cap = 0;             // 0: no bound
  uint64_t requests = 0;
  uint64_t failures[kCauses] = {};
  AnswerTimes::Summary lastMinute;
};

struct GroupFigures {
  size_t count = 0;
  ServerFigures servers[kMostServers];
};

void figuresOf(const Balancer& balancer, uint64_t nowMs, GroupFigures& out);

// An application's servers as the page renders them: `labels` (OpenMetrics only) is its label set
// as the page wrote it, without braces ('application="php"').
struct ServerList {
  const ServerFigures* servers = nullptr;
  size_t count = 0;
  const char* labels = "";
};

// Each rendering appends to `out`; false when memory ran out.
bool appendServersText(const ServerList& list, base::ByteBuffer& out);
// A JSON array: [{"address":..,"weight":..,...},...]
bool appendServersJson(const ServerList& list, base::ByteBuffer& out);
// A table (<table class="servers">...</table>).
bool appendServersHtml(const ServerList& list, base::ByteBuffer& out);
// The OpenMetrics families of every application's servers, each family's samples together.
bool appendServersMetrics(const ServerList* lists, size_t count, base::ByteBuffer& out);

}  // namespace upstream
