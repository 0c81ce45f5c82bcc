#include <gtest/gtest.h>

#include "internal/netio/http_server.h"
#include "internal/portmapper/rig_test.h"
#include "testing/wait/wait.h"

namespace qm::portmapper {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";

TEST(SSDP, LocationOfAnAnswer) {
  auto from = Addr::V4(192, 168, 1, 1);
  auto answer = [](std::string status, std::string st, std::string loc) {
    return status + "\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nLOCATION: " + loc + "\r\n\r\n";
  };
  struct {
    const char* name;
    std::string datagram;
    std::optional<std::string> want;
  } cases[] = {
      {"an answer", answer("HTTP/1.1 200 OK", kIP1, "http://192.168.1.1:5000/rootDesc.xml"),
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"a padded service type", answer("HTTP/1.1 200 OK", std::string("  ") + kPPP + " ", "http://192.168.1.1/d"),
       "http://192.168.1.1/d"},
      {"another status", answer("HTTP/1.1 404 Not Found", kIP1, "http://192.168.1.1/d"), std::nullopt},
      {"another service type", answer("HTTP/1.1 200 OK", "upnp:rootdevice", "http://192.168.1.1/d"), std::nullopt},
      {"a description on another host", answer("HTTP/1.1 200 OK", kIP1, "http://192.168.1.2/d"), std::nullopt},
      {"a name for the host", answer("HTTP/1.1 200 OK", kIP1, "http://router.lan/d"), std::nullopt},
      {"https", answer("HTTP/1.1 200 OK", kIP1, "https://192.168.1.1/d"), std::nullopt},
      {"a search, not an answer", ssdpRequest(kIP1), std::nullopt},
      {"garbage", "\x01\x02\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdpLocation(c.datagram, from), c.want) << c.name;
}

TEST(UPnPXML, ValuesAndDescription) {
  auto v = xmlValues(
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?><s:Envelope><s:Body><u:R><NewExternalIPAddress> 203.0.113.7 "
      "</NewExternalIPAddress><x:errorCode>1</x:errorCode><errorCode>718</errorCode><broken></s:Body>");
  EXPECT_EQ(v["NewExternalIPAddress"], "203.0.113.7");
  EXPECT_EQ(v["errorCode"], "718");  // the later one, found by its local name before the fault

  auto d = parseDescription(R"(<root><URLBase> http://127.0.0.1:1/ </URLBase><device>
    <serviceList><service><serviceType>a</serviceType><controlURL>/a</controlURL></service></serviceList>
    <deviceList><device><serviceList><service><serviceType>b</serviceType><controlURL>/b</controlURL></service>
    </serviceList></device></deviceList></device></root>)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->URLBase, " http://127.0.0.1:1/ ");
  ASSERT_EQ(d->Device.Services.size(), 1u);
  ASSERT_EQ(d->Device.Devices.size(), 1u);
  EXPECT_EQ(d->Device.Devices[0].Services[0].controlURL, "/b");
  EXPECT_FALSE(parseDescription("not xml at all"));
  // Nesting deeper than the cap is not read.
  std::string deep = "<root><device>";
  for (int i = 0; i < 100; i++) deep += "<deviceList><device>";
  auto r = parseDescription(deep);
  ASSERT_TRUE(r);
  const upnpDevice* p = &r->Device;
  int depth = 0;
  while (!p->Devices.empty()) {
    p = &p->Devices[0];
    depth++;
  }
  EXPECT_EQ(depth, kMaxDeviceDepth);
}

// Routers write names as they were typed: a stray '&' or an entity the
// parser does not know reads as literal text and does not end the document.
TEST(UPnPXML, StrayAmpersandsAndUnknownEntitiesReadAsText) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Smith & Sons", "Smith & Sons"},
      {"Router&reg; &copy;2024", "Router&reg; &copy;2024"},
      {"&amp; &lt;x&gt; &quot;&apos; &#65;&#x42;&#0000067;", "& <x> \"' ABC"},
      // Character references to what XML has no character for.
      {"&#0; &#xD800; &#1114112; &#xFFFFFFFFF;", "&#0; &#xD800; &#1114112; &#xFFFFFFFFF;"},
      {"&; &#; &#x; &#X41; &amp &#65", "&; &#; &#x; &#X41; &amp &#65"},
      {"<![CDATA[a &amp; b & c]]>", "a &amp; b & c"},
      {"a<!-- & -->b<?pi & ?>", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xmlValues("<r><v>" + c.in + "</v></r>")["v"], c.want) << c.in;
  }

  // The name comes before the services: they are found.
  auto d = parseDescription(fmt::format(
      "<!DOCTYPE root><root><device><friendlyName>Smith & Sons Router&reg;</friendlyName><serviceList><service>"
      "<serviceType>{}</serviceType><controlURL>/ctl?a=1&b=2</controlURL></service></serviceList></device></root>",
      kIP1));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Device.Services.size(), 1u);
  EXPECT_EQ(d->Device.Services[0].serviceType, kIP1);
  EXPECT_EQ(d->Device.Services[0].controlURL, "/ctl?a=1&b=2");
}

TEST(UPnPXML, SOAPRequestBody) {
  EXPECT_EQ(soapBody("DeletePortMapping", kIP1, {{"NewRemoteHost", ""}, {"NewProtocol", "U<D"}}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewProtocol>U&lt;D</NewProtocol></u:DeletePortMapping></s:Body></s:Envelope>\r\n");
}

// A UPnP gateway on 127.0.0.1: an SSDP answer pointing at its description,
// the description, and a control endpoint whose answers the test chooses.
struct fakeIGD {
  struct call {
    std::string action;  // the SOAPAction header
    std::map<std::string, std::string> args;
  };
  using SOAP = std::function<netio::Response(const call&)>;

  explicit fakeIGD(mapperRig& rig) : clk(&rig.clk), start(rig.clk.MonoNow()) {
    auto s = netio::HTTPServer::Listen("127.0.0.1:0", [this](const task::Context&, const netio::Request& r) {
      std::lock_guard lk(mu);
      if (r.method == "GET") {
        if (gets++ == 0) firstGet = clk->MonoNow() - start;
        return describe();
      }
      call c{.action = std::string(r.Get("SOAPAction")), .args = xmlValues(r.body)};
      calls.push_back(c);
      return soap(c);
    });
    srv = std::move(*s);
    description = fmt::format(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><URLBase>http://127.0.0.1:{}/base/</URLBase><device>
<serviceList><service><serviceType>{}</serviceType><controlURL>ppp</controlURL></service></serviceList>
<deviceList><device><serviceList><service><serviceType>{}</serviceType><controlURL>ip</controlURL></service>
</serviceList></device></deviceList></device></root>)",
                              srv->Port(), kPPP, kIP1);
    std::string loc = fmt::format("http://127.0.0.1:{}/desc.xml", srv->Port());
    rig.ssdp.SetHandler([loc](const Bytes& req) {
      std::string q(req.begin(), req.end());
      auto at = q.find("\r\nST: ") + 2;
      std::string st = q.substr(at + 4, q.find("\r\n", at) - at - 4);
      std::string a = "HTTP/1.1 200 OK\r\nST: " + st + "\r\nLocation: " + loc + "\r\n\r\n";
      return std::vector<Bytes>{Bytes(a.begin(), a.end())};
    });
  }
  ~fakeIGD() { srv->Close(); }

  netio::Response describe() {
    if (redirect) {
      netio::Response r(302);
      r.Set("Location", "http://127.0.0.1:1/elsewhere.xml");
      return r;
    }
    netio::Response r(200);
    r.body = description;
    return r;
  }
  static netio::Response fault(int code, const std::string& desc) {
    netio::Response r(500);
    r.body = fmt::format(
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
        "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode><errorDescription>{}</errorDescription>"
        "</UPnPError></detail></s:Fault></s:Body></s:Envelope>",
        code, desc);
    return r;
  }
  static netio::Response ok(std::string inner) {
    netio::Response r(200);
    r.body = "<s:Envelope><s:Body>" + inner + "</s:Body></s:Envelope>";
    return r;
  }
  std::vector<call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.action.substr(c.action.find('#') + 1));
    return out;
  }

  std::mutex mu;
  std::string description;
  bool redirect = false;
  int gets = 0;
  const clock::FakeClock* clk;
  clock::MonoTime start;
  std::chrono::nanoseconds firstGet{0};
  std::string outside = "203.0.113.7";
  // AddPortMapping answers in turn; success once they run out.
  std::vector<netio::Response> addAnswers;
  std::vector<call> calls;
  std::unique_ptr<netio::HTTPServer> srv;

  netio::Response soap(const call& c) {
    if (c.action.ends_with("#GetExternalIPAddress\"")) {
      return ok("<u:GetExternalIPAddressResponse><NewExternalIPAddress>" + outside +
                "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
    }
    if (c.action.ends_with("#AddPortMapping\"") && !addAnswers.empty()) {
      auto r = addAnswers.front();
      addAnswers.erase(addAnswers.begin());
      return r;
    }
    return ok("<u:R/>");
  }
};

// A rig whose NAT-PMP port is closed (an immediate "no reply"), with a fake
// UPnP gateway.
struct upnpRig {
  upnpRig() : rig(closedPort()), igd(rig) {}

  // Lets fake time pass in small steps until the log has a line with part.
  bool advanceUntil(std::string_view part) {
    for (int i = 0; i < 400 && !rig.log.Contains(part); i++) {
      if (!rig.clk.WaitForTimers(1, 100ms)) continue;  // busy in real time, or done
      rig.clk.Advance(50ms);
      rig.log.WaitFor(part, 5ms);
    }
    return rig.log.Contains(part);
  }

  mapperRig rig;
  fakeIGD igd;
};

TEST(UPnP, MapsThroughTheFirstServiceTypeRenewsAndDeletes) {
  upnpRig u;
  u.rig.m->Start();
  ASSERT_TRUE(u.advanceUntil("port mapping: UPnP, 203.0.113.7:41642"));
  // The gateway's answer ends the collection 150 ms later, not after 2 s.
  EXPECT_GE(u.igd.firstGet, 150ms);
  EXPECT_LT(u.igd.firstGet, 2s);
  EXPECT_EQ(u.rig.m->Mapping(), (Mapping{.Protocol = "UPnP", .External = AddrPort(Addr::V4(203, 0, 113, 7), 41642)}));
  auto calls = u.igd.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // WANIPConnection:1 comes first although the description lists PPP first.
  EXPECT_EQ(calls[0].action, std::string("\"") + kIP1 + "#GetExternalIPAddress\"");
  auto args = calls[1].args;
  EXPECT_EQ(args["NewExternalPort"], "41642");
  EXPECT_EQ(args["NewProtocol"], "UDP");
  EXPECT_EQ(args["NewInternalPort"], "41642");
  EXPECT_EQ(args["NewInternalClient"], "127.0.0.1");
  EXPECT_EQ(args["NewEnabled"], "1");
  EXPECT_EQ(args["NewPortMappingDescription"], "Quillmere");
  EXPECT_EQ(args["NewLeaseDuration"], "3600");

  // Renewed every 1800 s.
  ASSERT_TRUE(u.rig.clk.WaitForWaiters(1));
  u.rig.clk.Advance(1800s - 1ns);
  EXPECT_EQ(u.igd.Calls().size(), 2u);
  u.rig.clk.Advance(1ns);
  ASSERT_TRUE(testwait::Eventually([&] { return u.igd.Calls().size() >= 4; }));
  ASSERT_TRUE(u.rig.clk.WaitForWaiters(1));
  EXPECT_EQ(u.igd.Actions(), (std::vector<std::string>{"GetExternalIPAddress\"", "AddPortMapping\"",
                                                       "GetExternalIPAddress\"", "AddPortMapping\""}));
  u.rig.m->Close();
  calls = u.igd.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(u.igd.Actions().back(), "DeletePortMapping\"");
  EXPECT_EQ(calls[4].args["NewExternalPort"], "41642");
  EXPECT_EQ(calls[4].args["NewProtocol"], "UDP");
}

TEST(UPnP, AddPortMappingAnswers) {
  auto http500 = [] {
    netio::Response r(500);
    r.body = "<html>oops</html>";
    return r;
  };
  struct {
    const char* name;
    std::vector<netio::Response> answers;
    std::string line;
    std::vector<std::string> ports;  // NewExternalPort of each attempt
    std::vector<std::string> leases;  // NewLeaseDuration of each attempt
  } cases[] = {
      // Four attempts on each of the two services.
      {"conflict, four attempts in all",
       std::vector<netio::Response>(8, fakeIGD::fault(718, "ConflictInMappingEntry")),
       "port mapping: none (router 127.0.0.1: NAT-PMP/PCP: no reply; UPnP: error 718 (ConflictInMappingEntry))",
       {"41642", "33333", "33333", "33333", "41642", "33333", "33333", "33333"},
       std::vector<std::string>(8, "3600")},
      {"wildcard refused, then granted",
       {fakeIGD::fault(716, "")},
       "port mapping: UPnP, 203.0.113.7:33333",
       {"41642", "33333"},
       {"3600", "3600"}},
      {"only permanent leases",
       {fakeIGD::fault(725, "OnlyPermanentLeasesSupported")},
       "port mapping: UPnP, 203.0.113.7:41642",
       {"41642", "41642"},
       {"3600", "0"}},
      {"a status without an error code",
       {http500(), http500()},
       "port mapping: none (router 127.0.0.1: NAT-PMP/PCP: no reply; UPnP: AddPortMapping: HTTP 500)",
       {"41642", "41642"},
       {"3600", "3600"}},
      {"another fault", {fakeIGD::fault(501, ""), fakeIGD::fault(501, "")}, "UPnP: error 501)", {"41642", "41642"},
       {"3600", "3600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upnpRig u;
    u.igd.addAnswers = c.answers;
    u.rig.m->Start();
    ASSERT_TRUE(u.advanceUntil(c.line)) << (u.rig.log.Lines().empty() ? "" : u.rig.log.Lines()[0]);
    std::vector<std::string> ports, leases;
    for (const auto& call : u.igd.Calls()) {
      if (!call.action.ends_with("#AddPortMapping\"")) continue;
      ports.push_back(call.args.at("NewExternalPort"));
      leases.push_back(call.args.at("NewLeaseDuration"));
    }
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(leases, c.leases);
  }
}

TEST(UPnP, PermanentLeaseStaysPermanentOnRenewal) {
  upnpRig u;
  u.igd.addAnswers = {fakeIGD::fault(725, "OnlyPermanentLeasesSupported")};
  u.rig.m->Start();
  ASSERT_TRUE(u.advanceUntil("port mapping: UPnP"));
  ASSERT_TRUE(u.rig.clk.WaitForWaiters(1));
  u.rig.clk.Advance(1800s);
  ASSERT_TRUE(testwait::Eventually([&] { return u.igd.Calls().size() >= 5; }));
  auto calls = u.igd.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].args["NewLeaseDuration"], "0");
}

TEST(UPnP, GatewayAnswersThatEndTheSearch) {
  struct {
    const char* name;
    std::function<void(fakeIGD&)> set;
    std::string reason;
  } cases[] = {
      {"a redirected description", [](fakeIGD& g) { g.redirect = true; },
       "router 127.0.0.1: NAT-PMP/PCP: no reply; UPnP: device description: HTTP 302"},
      {"a control URL on another host",
       [](fakeIGD& g) {
         g.description = fmt::format(
             "<root><device><serviceList><service><serviceType>{}</serviceType><controlURL>http://127.0.0.2:{}/c"
             "</controlURL></service></serviceList></device></root>",
             kIP1, g.srv->Port());
       },
       "router 127.0.0.1: NAT-PMP/PCP: no reply; UPnP: the router has no port mapping service"},
      {"a private outside address", [](fakeIGD& g) { g.outside = "192.168.0.2"; },
       "the router's outside address 192.168.0.2 is not public: it is behind another NAT"},
      {"no outside address", [](fakeIGD& g) { g.outside = "none"; },
       "router 127.0.0.1: NAT-PMP/PCP: no reply; UPnP: the router knows no outside address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upnpRig u;
    c.set(u.igd);
    u.rig.m->Start();
    ASSERT_TRUE(u.advanceUntil("port mapping: none"));
    EXPECT_EQ(u.rig.log.Lines(), std::vector<std::string>{"port mapping: none (" + c.reason + ")"});
  }
}

TEST(UPnP, RelativeControlURLWithoutURLBase) {
  upnpRig u;
  u.igd.description = fmt::format(
      "<root><device><serviceList><service><serviceType>{}</serviceType><controlURL>ctl/ip</controlURL></service>"
      "</serviceList></device></root>",
      kIP1);
  u.rig.m->Start();
  ASSERT_TRUE(u.advanceUntil("port mapping: UPnP"));
  auto r = resolveURL("http://127.0.0.1:5/dir/desc.xml", "ctl/ip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->full, "http://127.0.0.1:5/dir/ctl/ip");
}

// A description nested as deep as its 1 MiB allows: a device on the LAN must
// not run the walk (or the tree's destruction) out of stack.
TEST(UPnP, DeeplyNestedDescriptionIsReadWithinBounds) {
  upnpRig u;
  std::string d = "<root><device>";
  const std::string level = "<deviceList><device>";
  while (d.size() + level.size() < (1 << 20) - 100) d += level;
  u.igd.description = d;
  u.rig.m->Start();
  ASSERT_TRUE(u.advanceUntil("port mapping: none"));
  EXPECT_EQ(u.rig.log.Lines(), std::vector<std::string>{"port mapping: none (router 127.0.0.1: NAT-PMP/PCP: no reply; "
                                                        "UPnP: the router has no port mapping service)"});
}

}  // namespace
}  // namespace qm::portmapper
