// The wire formats: percent coding, dates, and the listing answers of WebDAV
// and S3 with the names a server may send that must never become local names.

#include <gtest/gtest.h>

#include "korvane/dienste/dienstformate.hpp"

namespace korvane::dienste {
namespace {

// Appends "/" to each folder's name, so one vector comparison checks both the name and whether the
// entry is a folder, e.g. folder "sub" becomes "sub/".
std::vector<std::string> namen(const std::vector<Ferneintrag>& l) {
  std::vector<std::string> aus;
  for (const auto& e : l) aus.push_back(e.name + (e.ist_ordner ? "/" : ""));
  return aus;
}

TEST(Prozentkodierung, HinUndZurueck) {
  // Only letters, digits and "~._-" stay as they are; "/", "%", "+", "&", "#" and space are
  // escaped, and "ü" becomes its two UTF-8 bytes, each escaped.
  EXPECT_EQ(prozent_kodieren("a b/ü#%+&~._-"), "a%20b%2F%C3%BC%23%25%2B%26~._-");
  // With the second argument true, "/" is kept as a path separator while everything else is still
  // escaped.
  EXPECT_EQ(prozent_kodieren("a b/c", true), "a%20b/c");
  // Lowercase hex ("%2f") is accepted, while a bad escape ("%zz") or a cut-off one ("%4") is kept
  // literally instead of failing.
  EXPECT_EQ(prozent_dekodieren("a%20b%2f%C3%BC%zz%4"), "a b/ü%zz%4");
  // The expected string is built with an explicit length of 2 because it holds a NUL byte.
  EXPECT_EQ(prozent_dekodieren("%00%FF"), std::string("\0\xff", 2));
}

TEST(Datum, HttpUndIso) {
  // 2024-05-01 12:30:45 UTC = 1714566645 s after 1970.
  constexpr plattform::Dateizeit Z = plattform::TICKS_1601_BIS_1970 + 1714566645ULL * plattform::TICKS_PRO_SEKUNDE;
  EXPECT_EQ(http_datum_lesen("Wed, 01 May 2024 12:30:45 GMT"), Z);
  EXPECT_EQ(iso_datum_lesen("2024-05-01T12:30:45Z"), Z);
  // The ".250" fraction adds 2500000 ticks, so 0.25 s maps to 2.5 million ticks, which means ten
  // million ticks per second.
  EXPECT_EQ(iso_datum_lesen("2024-05-01T12:30:45.250Z"), Z + 2500000);
  // Rejected inputs: empty text, an impossible day (Feb 31), an unknown month, a missing weekday,
  // and hour 25.
  for (const char* falsch : {"", "Wed, 31 Feb 2024 12:30:45 GMT", "Wed, 01 Foo 2024 12:30:45 GMT",
                             "01 May 2024 12:30:45 GMT", "Wed, 01 May 2024 25:30:45 GMT"})
    EXPECT_FALSE(http_datum_lesen(falsch)) << falsch;
  // ISO parsing needs the "T" and the "Z", a month from 1 to 12, and at least one digit after the
  // dot.
  for (const char* falsch : {"2024-05-01 12:30:45", "2024-13-01T12:30:45Z", "2024-05-01T12:30:45.Z", "x"})
    EXPECT_FALSE(iso_datum_lesen(falsch)) << falsch;
}

TEST(Urlpfad, SchemaUndHostFallenWeg) {
  using V = std::vector<std::string>;
  // Scheme, host and port are dropped, each segment is percent-decoded, and a trailing slash adds
  // no empty segment.
  EXPECT_EQ(url_pfadteile("http://h:8080/dav/a%20b/"), (V{"dav", "a b"}));
  // "%2F" is decoded inside its own segment, so "a/b" stays one part; the query is cut off.
  EXPECT_EQ(url_pfadteile("/dav/a%2Fb?x=1"), (V{"dav", "a/b"}));
  // A doubled slash keeps an empty segment, which lets the listing code spot and drop empty names.
  EXPECT_EQ(url_pfadteile("/dav//x"), (V{"dav", "", "x"}));
  EXPECT_EQ(url_pfadteile("https://h"), V{});
}

// Wraps one href and its props in a response whose only propstat has status 200.
std::string antwort(std::string_view href, std::string_view prop) {
  return "<D:response><D:href>" + std::string(href) + "</D:href><D:propstat><D:prop>" + std::string(prop) +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

TEST(Webdav, AuflistungLaesstSichSelbstFremdesUndUnsichereNamenWeg) {
  const std::string datei = "<D:getcontentlength>5</D:getcontentlength>"
                            "<D:getlastmodified>Wed, 01 May 2024 12:30:45 GMT</D:getlastmodified><D:resourcetype/>";
  const std::string ordner = "<D:resourcetype><D:collection/></D:resourcetype>";
  const std::string xml = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" +
                          antwort("/dav/f/", ordner) +                       // the folder itself
                          antwort("http://h:1/dav/f/Gr%C3%BC%C3%9Fe%20%23.txt", datei) +
                          antwort("/dav/f/sub/", ordner) +
                          antwort("/dav/f/..", datei) + antwort("/dav/f/%2E%2E/", ordner) +
                          antwort("/dav/f/.", datei) + antwort("/dav/f/a%2Fb", datei) +
                          antwort("/dav/f/nul%00", datei) + antwort("/dav/f//", datei) +
                          antwort("/dav/f/sub/tiefer", datei) +               // not directly inside
                          antwort("/anderswo/f/x", datei) +                   // outside the root
                          antwort("/dav/f/a\\b", datei) + antwort("/dav/f/kaputt%FF", datei) +
                          "</D:multistatus>";
  // {"dav"} is the server root as path parts; hrefs are matched against it after being split like
  // url_pfadteile.
  auto a = webdav_multistatus_lesen(xml, {"dav"});
  ASSERT_TRUE(a) << a.error();
  // Keeps only entries directly inside root + {"f"}, dropping the folder itself.
  auto l = webdav_eintraege(*a, {"f"});
  // Dropped: the folder itself, ".." plain or encoded, ".", a decoded "/" in a name, a NUL byte,
  // an empty name, a deeper entry and an entry outside the root. A backslash is kept as an
  // ordinary character, and the bad byte 0xFF becomes U+FFFD.
  EXPECT_EQ(namen(l), (std::vector<std::string>{"Grüße #.txt", "sub/", "a\\b", "kaputt\xEF\xBF\xBD"}));
  EXPECT_EQ(l[0].groesse, 5u);
  EXPECT_TRUE(l[0].geaendert);
  // The folder lists no length or date, so its size is 0 and its date is empty.
  EXPECT_EQ(l[1].groesse, 0u);
  EXPECT_FALSE(l[1].geaendert);
}

// Elements are matched by namespace URI, so the default namespace counts as DAV: here.
TEST(Webdav, NamensraeumeZaehlenNichtDiePraefixe) {
  // Another prefix for DAV:, and an element of a foreign namespace named
  // like a DAV one that must not count as a folder.
  const std::string xml =
      "<multistatus xmlns=\"DAV:\" xmlns:x=\"urn:x\"><response><href>/a/b</href><propstat><prop>"
      "<resourcetype><x:collection/></resourcetype><getcontentlength>7</getcontentlength></prop>"
      "<status>HTTP/1.1 200 OK</status></propstat><propstat><prop><getlastmodified/></prop>"
      "<status>HTTP/1.1 404 Not Found</status></propstat></response></multistatus>";
  auto a = webdav_multistatus_lesen(xml, {"a"});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  // x:collection is not DAV's collection, so the entry is a file. getlastmodified sits only in the
  // 404 propstat, so no date is taken from it.
  EXPECT_EQ((*a)[0].meta, (Fernmetadaten{.groesse = 7, .geaendert = std::nullopt, .ist_ordner = false}));
  // A root element other than multistatus fails, and so does text that is not XML.
  EXPECT_FALSE(webdav_multistatus_lesen("<html/>", {}));
  EXPECT_FALSE(webdav_multistatus_lesen("kein xml <", {}));
}

TEST(S3, AuflistungMitMarkeUnsicherenSchluesselnUndFortsetzung) {
  const std::string xml =
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>t+1</NextContinuationToken>"
      "<Contents><Key>p/</Key><Size>0</Size></Contents>"  // the folder's marker
      "<Contents><Key>p/b.txt</Key><Size>12</Size><LastModified>2024-05-01T12:30:45.000Z</LastModified></Contents>"
      "<Contents><Key>p/..</Key><Size>1</Size></Contents>"
      "<Contents><Key>p/.</Key><Size>1</Size></Contents>"
      "<Contents><Key>p/\xff</Key><Size>1</Size></Contents>"
      "<Contents><Key>anders</Key><Size>1</Size></Contents>"
      "<CommonPrefixes><Prefix>p/sub/</Prefix></CommonPrefixes>"
      "<CommonPrefixes><Prefix>p//</Prefix></CommonPrefixes>"
      "<CommonPrefixes><Prefix>p/../</Prefix></CommonPrefixes>"
      "</ListBucketResult>";
  // Keys are taken relative to the prefix "p/".
  auto s = s3_auflistung_lesen(xml, "p/");
  ASSERT_TRUE(s) << s.error();
  // Skipped: the key equal to the prefix (the folder marker), "..", ".", a key outside the prefix,
  // and the prefixes "p//" and "p/../". The 0xFF byte becomes U+FFFD, and CommonPrefixes become
  // folders.
  EXPECT_EQ(namen(s->eintraege), (std::vector<std::string>{"b.txt", "\xEF\xBF\xBD", "sub/"}));
  EXPECT_EQ(s->eintraege[0].groesse, 12u);
  EXPECT_TRUE(s->eintraege[0].geaendert);
  EXPECT_EQ(s->weiter, "t+1");
  // etwas is set here and unset for the answer below, which has no Contents and no CommonPrefixes.
  EXPECT_TRUE(s->etwas);

  auto leer = s3_auflistung_lesen("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", "p/");
  ASSERT_TRUE(leer);
  EXPECT_FALSE(leer->etwas);
  EXPECT_FALSE(leer->weiter);
  // A truncated listing that gives no continuation token is an error, not an empty page.
  EXPECT_FALSE(s3_auflistung_lesen("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", ""));
  EXPECT_FALSE(s3_auflistung_lesen("<Error/>", ""));
}

// Read piece by piece as an answer arrives, cut anywhere (inside a tag, a
// character reference, a UTF-8 sequence), a listing gives what it gives read
// whole.
TEST(Stueckweise, GibtDasselbeWieAmStueck) {
  // "&amp;" in the href must be resolved before percent decoding, giving "Grüße&x".
  const std::string dav = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" +
                          antwort("/dav/f/", "<D:resourcetype><D:collection/></D:resourcetype>") +
                          antwort("/dav/f/Gr%C3%BC%C3%9Fe&amp;x", "<D:getcontentlength>5</D:getcontentlength>") +
                          antwort("/dav/f/sub/", "<D:resourcetype><D:collection/></D:resourcetype>") +
                          "</D:multistatus>";
  const std::string s3 =
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true</IsTruncated>"
      "<Contents><Key>p/gr\xC3\xBC\xC3\x9F&#x65;</Key><Size>12</Size></Contents>"
      "<Contents><Key>p/kaputt\xff\xC3</Key><Size>1</Size></Contents>"
      "<CommonPrefixes><Prefix>p/sub/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>t+1</NextContinuationToken></ListBucketResult>";
  const auto ganz_dav = webdav_multistatus_lesen(dav, {"dav"});
  const auto ganz_s3 = s3_auflistung_lesen(s3, "p/");
  ASSERT_TRUE(ganz_dav) << ganz_dav.error();
  ASSERT_TRUE(ganz_s3) << ganz_s3.error();
  EXPECT_EQ(namen(webdav_eintraege(*ganz_dav, {"f"})), (std::vector<std::string>{"Grüße&x", "sub/"}));
  EXPECT_EQ(namen(ganz_s3->eintraege), (std::vector<std::string>{"grüße", "kaputt\xEF\xBF\xBD\xEF\xBF\xBD", "sub/"}));
  // Pieces of 1, 2 and 3 bytes split every tag, reference and multi-byte sequence at each offset,
  // while 64 splits at larger steps.
  for (const std::size_t stueck : {1, 2, 3, 7, 64}) {
    std::vector<Davantwort> antworten;
    // The reader hands each finished response to this callback as soon as it is complete;
    // returning success lets reading go on.
    Multistatusleser d({"dav"}, [&](Davantwort&& a) -> std::expected<void, std::string> {
      antworten.push_back(std::move(a));
      return {};
    });
    std::vector<Ferneintrag> eintraege;
    S3leser s("p/", [&](Ferneintrag&& e) -> std::expected<void, std::string> {
      eintraege.push_back(std::move(e));
      return {};
    });
    for (std::size_t i = 0; i < dav.size(); i += stueck) ASSERT_TRUE(d.lesen(std::string_view(dav).substr(i, stueck)));
    for (std::size_t i = 0; i < s3.size(); i += stueck) ASSERT_TRUE(s.lesen(std::string_view(s3).substr(i, stueck)));
    // abschliessen must follow the last piece, since only the end of input can show whether the
    // document was complete.
    ASSERT_TRUE(d.abschliessen() && s.abschliessen()) << stueck;
    EXPECT_EQ(webdav_eintraege(antworten, {"f"}), webdav_eintraege(*ganz_dav, {"f"})) << stueck;
    EXPECT_EQ(eintraege, ganz_s3->eintraege) << stueck;
    EXPECT_EQ(s.weiter(), "t+1");
  }
}

// What a hostile answer may hold is refused with a clear reason: no entity
// is declared or expanded, nothing outside is fetched, and neither nesting,
// a text nor one unfinished piece of markup makes the reader hold much.
TEST(Stueckweise, FeindlicheAntwortenWerdenAbgewiesen) {
  const std::string ms = "<D:multistatus xmlns:D=\"DAV:\">";
  std::string tief = ms;
  for (int i = 0; i < 70; ++i) tief += "<D:x>";
  // Each case pairs a hostile input with text that must appear in the error.
  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" + ms +
           "<D:response><D:href>/dav/f/&b;</D:href></D:response></D:multistatus>",
       "declares a document type"},
      {"<!DOCTYPE m SYSTEM \"file:///etc/passwd\">" + ms + "</D:multistatus>", "declares a document type"},
      {ms + "<D:response><D:href>/dav/f/&fremd;</D:href></D:response></D:multistatus>", "is not XML"},
      {tief, "nests elements deeper than 64 levels"},
      {ms + "<D:response><D:href>/dav/f/" + std::string(70'000, 'x') + "</D:href></D:response>",
       "element with more than 65536 bytes of text"},
      {ms + "<D:response><D:href a=\"" + std::string(1'200'000, 'x'), "without one complete element"},
      {ms + "<!--" + std::string(1'200'000, 'x'), "without one complete element"},
      {"<html><D:multistatus xmlns:D=\"DAV:\"/></html>", "is not a DAV multistatus"},
      {ms + "<D:response>", "is not XML"},
  };
  for (const auto& [xml, grund] : faelle) {
    std::size_t antworten = 0;
    Multistatusleser leser({"dav"}, [&](Davantwort&&) -> std::expected<void, std::string> {
      ++antworten;
      return {};
    });
    std::expected<void, std::string> r;
    // The input is fed in 16384-byte pieces and reading stops at the first error. The 1.2 MB cases
    // span many pieces, so the refusal comes from one unfinished attribute or comment growing too
    // large.
    for (std::size_t i = 0; r && i < xml.size(); i += 16384) r = leser.lesen(std::string_view(xml).substr(i, 16384));
    // The last case only fails at the end, because an open response is only known to be unfinished
    // once no more input comes.
    if (r) r = leser.abschliessen();
    ASSERT_FALSE(r) << grund;
    EXPECT_NE(r.error().find(grund), std::string::npos) << r.error();
    // Even the case holding a full response must fail before the callback runs.
    EXPECT_EQ(antworten, 0u) << grund;
  }
  // The handler's own failure ends the reading with its text.
  S3leser s("", [](Ferneintrag&&) -> std::expected<void, std::string> { return std::unexpected(std::string("genug")); });
  // The callback fails on the first complete Contents, and lesen returns that error unchanged; the
  // open Contents after it is never reached.
  EXPECT_EQ(s.lesen("<ListBucketResult><Contents><Key>a</Key></Contents><Contents>"), std::unexpected(std::string("genug")));
}

TEST(Fehlerkoerper, S3UndWebdav) {
  // For S3 the result is the Code and Message texts.
  EXPECT_EQ(fehlerkoerper_lesen("<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>"),
            (std::pair<std::string, std::string>{"NoSuchBucket", "gone"}));
  // For a DAV error the first part is the child element's local name, without its prefix.
  EXPECT_EQ(fehlerkoerper_lesen("<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted/></D:error>").first,
            "lock-token-submitted");
  // A body that is not a known error format gives two empty strings rather than failing; the same
  // holds for an empty body.
  EXPECT_EQ(fehlerkoerper_lesen("<html>401</html>"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(fehlerkoerper_lesen(""), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace korvane::dienste
