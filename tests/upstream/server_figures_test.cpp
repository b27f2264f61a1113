// The servers' figures as the status page shows them, in each of its formats.
#include <gtest/gtest.h>

#include <string>

#include "upstream/balancer.h"
#include "upstream/server_figures.h"

namespace {

// The check gives std::string a valid pointer even when the buffer's own is null.
std::string textOf(const base::ByteBuffer& out) { return std::string(out.chars() ? out.chars() : "", out.size()); }

// Two servers: one up that answered twice, one down after a refused connect.
upstream::GroupFigures twoServers(uint64_t now) {
  // maxFails keeps its default, and the single refused connect further down must be enough to take
  // the backup out.
  upstream::Settings settings;
  settings.failTimeoutMs = 10000;
  settings.maxConnections = 8;
  upstream::Balancer balancer(settings);
  upstream::ServerLine line;
  std::snprintf(line.host, sizeof line.host, "web1");
  line.port = 9000;
  line.weight = 3;
  balancer.add(line, "10.0.0.1:9000");
  // The same line is used again with only weight and backup changed, so both servers show
  // "web1:9000" as configured and differ in their address.
  line.weight = 1;
  line.backup = true;
  balancer.add(line, "10.0.0.2:9000");
  upstream::Refusal refusal;
  bool probe;
  upstream::Change change;
  upstream::Ending answered;
  answered.answered = true;
  // Both picks go to server 0, since a backup gets nothing while the primary is up; that is why
  // finish() can name index 0 outright.
  for (uint32_t ms : {40u, 120u}) {
    balancer.pick(now, 0, refusal, probe, change);
    answered.answerMs = ms;
    balancer.finish(0, answered, now);
  }
  // Idle connections are counted by their owner, not by pick or finish, so the test sets the
  // number itself.
  balancer.server(0).idle = 1;
  balancer.pick(now, 0, refusal, probe, change);  // held: busy 1
  // The mask 1 has bit 0 set and rules out server 0, the only way here to reach the backup while
  // the primary is up.
  balancer.pick(now, 1, refusal, probe, change);  // to the backup, the primary being tried
  upstream::Ending refused;
  refused.failed = true;
  refused.cause = upstream::Cause::Refused;
  balancer.finish(1, refused, now);
  upstream::GroupFigures figures;
  // Read 2500 ms after the refusal, which becomes the second server's time down.
  upstream::figuresOf(balancer, now + 2500, figures);
  return figures;
}

TEST(ServerFigures, TheFiguresOfEachServer) {
  const upstream::GroupFigures figures = twoServers(100000);
  ASSERT_EQ(figures.count, 2u);
  const upstream::ServerFigures& up = figures.servers[0];
  EXPECT_STREQ(up.address, "10.0.0.1:9000");
  EXPECT_STREQ(up.line, "web1:9000");
  EXPECT_EQ(up.weight, 3u);
  EXPECT_EQ(up.state, upstream::State::Up);
  EXPECT_EQ(up.busy, 1u);
  EXPECT_EQ(up.idle, 1u);
  EXPECT_EQ(up.cap, 8u);
  // The held request is not among these: it shows as busy and is counted once it ends.
  EXPECT_EQ(up.requests, 2u);
  // The two answers took 40 and 120 ms, so the mean is 160 / 2 = 80.
  EXPECT_EQ(up.lastMinute.meanMs, 80u);
  EXPECT_EQ(up.lastMinute.slowestMs, 120u);
  const upstream::ServerFigures& down = figures.servers[1];
  EXPECT_TRUE(down.backup);
  EXPECT_EQ(down.state, upstream::State::Down);
  EXPECT_EQ(down.downForMs, 2500u);
  EXPECT_EQ(down.failures[static_cast<size_t>(upstream::Cause::Refused)], 1u);
}

TEST(ServerFigures, EachFormatShowsEveryServer) {
  const upstream::GroupFigures figures = twoServers(100000);
  base::ByteBuffer text, json, html, metrics;
  // The third member is a finished label, quotes included, which the metrics put in front of each
  // server label as it stands.
  const upstream::ServerList list{figures.servers, figures.count, "application=\".php\""};
  ASSERT_TRUE(upstream::appendServersText(list, text));
  ASSERT_TRUE(upstream::appendServersJson(list, json));
  ASSERT_TRUE(upstream::appendServersHtml(list, html));
  ASSERT_TRUE(upstream::appendServersMetrics(&list, 1, metrics));
  EXPECT_NE(textOf(text).find("server 10.0.0.1:9000 (web1:9000) weight 3: up; busy 1, idle 1, at most 8; requests 2, "
                              "failed 0; answer time in the last minute: mean 80 ms, slowest 120 ms"),
            std::string::npos)
      << textOf(text);
  // The 2500 ms are cut to whole seconds in the text, while the JSON below keeps them in full.
  EXPECT_NE(textOf(text).find("weight 1 backup: down for 2 s: its connect was refused"), std::string::npos);
  EXPECT_NE(textOf(text).find("failures: refused 1 connect_timeout 0"), std::string::npos);
  EXPECT_NE(textOf(json).find("{\"address\":\"10.0.0.2:9000\",\"configured\":\"web1:9000\",\"weight\":1,\"backup\":true,"
                              "\"state\":\"down\",\"down_cause\":\"refused\",\"down_for_ms\":2500"),
            std::string::npos)
      << textOf(json);
  // The JSON is a bare array, one object per server, with nothing before or after it.
  EXPECT_EQ(textOf(json).front(), '[');
  EXPECT_EQ(textOf(json).back(), ']');
  EXPECT_NE(textOf(html).find("<tr class=\"down\"><td>10.0.0.2:9000<br><small>web1:9000</small></td>"),
            std::string::npos);
  // The value is 1 for a server that is up and 0 for this one, which is down.
  EXPECT_NE(textOf(metrics).find("fastcgi_server_up{application=\".php\",server=\"10.0.0.2:9000\"} 0\n"),
            std::string::npos);
  EXPECT_NE(textOf(metrics).find(
                "fastcgi_server_failures_total{application=\".php\",server=\"10.0.0.2:9000\",cause=\"refused\"} 1\n"),
            std::string::npos)
      << textOf(metrics);
}

TEST(ServerFigures, EachMetricFamilyStandsTogetherAcrossApplications) {
  const upstream::GroupFigures figures = twoServers(100000);
  // The second application lists only the first server of the same figures, so three servers are
  // shown in all: two for "a" and one for "b".
  const upstream::ServerList lists[] = {{figures.servers, figures.count, "application=\"a\""},
                                        {figures.servers, 1, "application=\"b\""}};
  base::ByteBuffer metrics;
  ASSERT_TRUE(upstream::appendServersMetrics(lists, 2, metrics));
  const std::string page = textOf(metrics);
  // Every sample of a family lies between its TYPE line and the next family's.
  for (const char* family : {"fastcgi_server_up", "fastcgi_server_requests", "fastcgi_server_failures"}) {
    // The closing space makes the whole family name match, not just the beginning of a longer one.
    const std::string type = std::string("# TYPE ") + family + " ";
    const size_t head = page.find(type);
    ASSERT_NE(head, std::string::npos) << family;
    // A second TYPE line would mean that the family was written once per application instead of
    // once for the page.
    EXPECT_EQ(page.find(type, head + 1), std::string::npos) << family;
    const size_t next = page.find("# TYPE ", head + 1);
    // From this family's TYPE line up to the next one, or to the end of the page for the last
    // family.
    const std::string samples = page.substr(head, next == std::string::npos ? std::string::npos : next - head);
    size_t count = 0;
    // The leading newline counts only lines that begin with the family's name, so the TYPE line,
    // which begins with "#", is left out. Names that go on, such as fastcgi_server_failures_total,
    // count too.
    for (size_t at = samples.find("\n" + std::string(family)); at != std::string::npos;
         at = samples.find("\n" + std::string(family), at + 1))
      ++count;
    // At least one sample for each of the three servers listed. The failures have one per cause
    // and so give more, which is why this is a lower bound.
    EXPECT_GE(count, 3u) << family << "\n" << samples;
  }
  // Shows that the second application's samples carry its own label and were not lost in the
  // grouping.
  EXPECT_NE(page.find("fastcgi_server_up{application=\"b\",server=\"10.0.0.1:9000\"} 1\n"), std::string::npos);
}

}  // namespace
