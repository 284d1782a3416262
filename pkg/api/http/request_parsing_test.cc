// Multipart framing, form values and JSON binding, on requests filled by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkg/api/http/bind.h"
#include "pkg/api/http/form.h"
#include "pkg/api/http/multipart.h"

namespace pkg::api::httpserver {
namespace {

// A body handed out in pieces of at most `piece` bytes; counts what was read.
class PiecesBody : public BodySource {
 public:
  // A small `piece` makes the reader see delimiters and header lines split between reads.
  PiecesBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(std::span<char> dst) override {
    // Once everything is handed out the last term is 0, which is how a BodySource signals its end.
    size_t n = std::min({dst.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, dst.data());
    pos_ += n;
    return n;
  }
  size_t read() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// `error` stays empty when the closing delimiter was reached. After a failure `parts` still holds
// those completed before it, but not the one being read.
struct Parts {
  std::vector<std::pair<MultipartPart, std::string>> parts;
  std::optional<Error> error;
};

// Drives the reader as a caller would, reading each part to its end before asking for the next.
Parts ReadAllParts(const std::string& body, std::string_view boundary, size_t piece,
                   MultipartLimits limits = {}) {
  PiecesBody source(body, piece);
  // The lambda refers to the local `source`, which is declared first and so outlives the reader.
  MultipartReader reader([&](std::span<char> dst) { return source.Read(dst); }, boundary, limits);
  Parts out;
  while (true) {
    auto part = reader.NextPart();
    if (!part) {
      out.error = part.error();
      return out;
    }
    if (!*part) return out;
    std::string content;
    char buf[7];  // odd small reads cross delimiter prefixes
    while (true) {
      auto n = reader.Read(buf);
      if (!n) {
        out.error = n.error();
        return out;
      }
      if (*n == 0) break;
      content.append(buf, *n);
    }
    out.parts.emplace_back(std::move(**part), std::move(content));
  }
}

TEST(MultipartReaderTest, Framing) {
  // Covers a preamble, blanks after a delimiter, escaped quotes and backslashes in a filename,
  // content that starts like a delimiter, a part without headers and an epilogue.
  const std::string good =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--XyZ  \r\nContent-Disposition: form-data; name=\"f\"; filename=\"dir\\\\x "
      "\\\"q\\\".png\"\r\n"
      "Content-Type: image/png\r\n\r\n\r\n--XyZ-not-yet\r\n--XyZ\r\n\r\n\r\n--XyZ--\r\nepilogue";
  struct Case {
    std::string name, body;
    size_t parts;  // when no error
    const Error* error;
  };
  // "--XyZjunk" is not a delimiter, so that body holds no part and still ends properly at
  // "--XyZ--", while blanks followed by junk are an error. The oversized header has 20000 bytes
  // against the default limit of 16384.
  const Case cases[] = {
      {"three parts", good, 3, nullptr},
      {"first delimiter at the start", "--XyZ\r\n\r\nv\r\n--XyZ--", 1, nullptr},
      {"no delimiter at all", "just some bytes", 0, &ErrMultipartTruncated()},
      {"empty body", "", 0, &ErrMultipartTruncated()},
      {"body ends inside a part", "--XyZ\r\n\r\nhalf a pa", 0, &ErrMultipartTruncated()},
      {"body ends inside the headers", "--XyZ\r\nContent-Dispo", 0, &ErrMultipartTruncated()},
      {"no closing delimiter", "--XyZ\r\n\r\nv\r\n--XyZ", 0, &ErrMultipartTruncated()},
      {"delimiter text followed by other bytes is content", "--XyZjunk\r\n\r\nv\r\n--XyZ--", 0,
       nullptr},
      {"junk after blanks", "--XyZ  junk\r\n\r\nv\r\n--XyZ--", 0, &ErrMultipartMalformed()},
      {"header line without colon", "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--", 0,
       &ErrMultipartMalformed()},
      {"header block too large",
       "--XyZ\r\nX-A: " + std::string(20000, 'a') + "\r\n\r\nv\r\n--XyZ--", 0,
       &ErrMultipartTooLarge()},
  };
  for (const Case& c : cases) {
    // The outcome must not depend on how the bytes arrive: one at a time, three at a time, or with
    // no splitting by the source, as these bodies are all shorter than 64 KiB.
    for (size_t piece : {1, 3, 64 * 1024}) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      Parts got = ReadAllParts(c.body, "XyZ", piece);
      if (c.error) {
        ASSERT_TRUE(got.error.has_value());
        EXPECT_TRUE(got.error->Is(*c.error)) << got.error->Text();
        continue;
      }
      ASSERT_FALSE(got.error.has_value()) << got.error->Text();
      ASSERT_EQ(got.parts.size(), c.parts);
    }
  }
  Parts got = ReadAllParts(good, "XyZ", 5);
  ASSERT_EQ(got.parts.size(), 3u);
  EXPECT_EQ(got.parts[0].first.form_name, "a");
  EXPECT_FALSE(got.parts[0].first.filename);
  EXPECT_EQ(got.parts[0].second, "one");
  // The body carries dir\\x \"q\".png between the quotes; each backslash escape yields the
  // character after it.
  EXPECT_EQ(got.parts[1].first.filename, "dir\\x \"q\".png");
  EXPECT_EQ(got.parts[1].first.header.Get("content-type"), "image/png");
  // The line break in front of "--XyZ-not-yet" belongs to the content, since what follows the
  // boundary text makes it no delimiter.
  EXPECT_EQ(got.parts[1].second, "\r\n--XyZ-not-yet");
  EXPECT_EQ(got.parts[2].second, "");
}

TEST(MultipartReaderTest, PartLimitAndLargeContentInBoundedMemory) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += "--b\r\n\r\nx\r\n";
  many += "--b--";
  // The body has five parts, so the fifth passes the limit of four; the header limit plays no role
  // here.
  Parts got = ReadAllParts(many, "b", 100, {.max_header_bytes = 1024, .max_parts = 4});
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(ErrMultipartTooLarge()));

  // 8 MiB of content passes through a reader whose buffer stays small.
  const std::string big(8 << 20, 'z');
  // The source gives at most 1 MiB per read, so the 8 MiB content cannot arrive in one piece.
  Parts large = ReadAllParts("--b\r\n\r\n" + big + "\r\n--b--", "b", 1 << 20);
  ASSERT_FALSE(large.error);
  ASSERT_EQ(large.parts.size(), 1u);
  EXPECT_EQ(large.parts[0].second.size(), big.size());
}

TEST(MultipartBoundaryTest, ContentTypes) {
  struct Case {
    std::string type;
    std::optional<std::string> boundary;
  };
  // The quoted boundary contains a blank and a semicolon, so cutting the value at every ";" would
  // break it. RFC 2046 allows at most 70 characters, which makes 71 unusable.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"application/json; boundary=abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MultipartBoundary(c.type), c.boundary) << c.type;
}

// `body` is declared before `r` because members are built in that order and the request stores a
// pointer to it.
struct FakeRequest {
  PiecesBody body;
  Request r;
  // `data` is copied into `body` rather than moved, since the lambda still needs its size. With
  // `chunked` the length is -1, as for a body whose size is not declared.
  FakeRequest(std::string target, std::string content_type, std::string data, bool chunked = false)
      : body(data, 1000), r([&] {
          Request::Init init;
          init.method = "POST";
          init.target = std::move(target);
          if (!content_type.empty()) init.header.Add("Content-Type", content_type);
          init.content_length = chunked ? -1 : static_cast<int64_t>(data.size());
          // Without data the request has no body source at all, which is different from a source
          // that ends at once.
          init.body = data.empty() ? nullptr : &body;
          return init;
        }()) {}
};

TEST(FormTest, ValuesFromBodyThenQuery) {
  // The first part has a filename parameter and the second is a field called "filename"; the
  // lookup must return the field's value, not "a.png".
  const std::string multipart =
      "--q\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nPNGDATA\r\n"
      "--q\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nfrom-multipart\r\n--q--\r\n";
  struct Case {
    std::string name, target, type, body, want;
  };
  // Where body and query both have the field, the body wins: "b+c%21" gives "b c!" although the
  // query says "q". The query counts when the body is broken, and an absent field gives "".
  const Case cases[] = {
      {"query only", "/x?filename=Talk%2EMOV", "", "", "Talk.MOV"},
      {"url-encoded body first", "/x?filename=q", "application/x-www-form-urlencoded",
       "a=1&filename=b+c%21", "b c!"},
      {"multipart body", "/x?filename=q", "multipart/form-data; boundary=q", multipart,
       "from-multipart"},
      {"odd escapes kept", "/x", "application/x-www-form-urlencoded", "filename=%zz%4", "%zz%4"},
      {"broken multipart: query still counts", "/x?filename=q", "multipart/form-data; boundary=q",
       "--q\r\nbroken", "q"},
      {"multipart without boundary", "/x", "multipart/form-data", multipart, ""},
      {"other body types are not read", "/x", "application/json", "{\"filename\":\"x\"}", ""},
      {"absent", "/x?other=1", "", "", ""},
  };
  for (const Case& c : cases) {
    FakeRequest f(c.target, c.type, c.body);
    EXPECT_EQ(FormValue(f.r, "filename"), c.want) << c.name;
  }

  // A body can be read once, so each parse needs a fresh request.
  FakeRequest f("/x", "multipart/form-data; boundary=q", multipart);
  auto form = ParseMultipartForm(f.r, {.max_file_bytes = 4});
  ASSERT_TRUE(form);
  const FormFile* file = form->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "a.png");
  EXPECT_EQ(file->size, 7);
  EXPECT_FALSE(file->complete);  // longer than max_file_bytes: measured, not kept
  EXPECT_TRUE(file->content.empty());
}

TEST(FormTest, BodyLimits) {
  // The body is 9 + 2000 = 2009 bytes long, over the limit of 1000.
  FakeRequest big("/x?filename=q", "application/x-www-form-urlencoded",
                  "filename=" + std::string(2000, 'a'));
  auto form = ParseForm(big.r, {.max_value_bytes = 1000});
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().Is(ErrBodyTooLarge()));

  const std::string values = "--q\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" +
                             std::string(2000, 'a') + "\r\n--q--";
  FakeRequest mp("/x", "multipart/form-data; boundary=q", values);
  auto parsed = ParseForm(mp.r, {.max_value_bytes = 1000});
  ASSERT_FALSE(parsed);
  // The same limit is reported with a different error for multipart than for url-encoded bodies,
  // so callers have to compare with both.
  EXPECT_TRUE(parsed.error().Is(ErrMultipartTooLarge()));
}

// A bind target with one member of each kind under test; the optional keeps an absent number apart
// from 0.
struct Record {
  std::string Filename;
  std::optional<int64_t> Number;
  std::map<std::string, std::string> Metadata;
  Status Bind(const boost::json::object& o) {
    // The first member that fails ends the binding, and members bound before it keep their new
    // values.
    if (auto st = BindMember(o, "filename", Filename); !st) return st;
    if (auto st = BindMember(o, "number", Number); !st) return st;
    return BindMember(o, "metadata", Metadata);
  }
};

TEST(BindTest, JSONBodies) {
  struct Case {
    std::string name, type, body;
    bool ok;
    std::string filename;
    std::optional<int64_t> number;
  };
  // Null leaves a member at its default, and a null or empty body binds like an empty object. The
  // integer 18446744073709551616 is 2^64, one more than even an unsigned 64-bit value can hold.
  // The nesting of 10000 arrays has to come back as an error instead of exhausting the stack.
  const Case cases[] = {
      {"members in any letter case, unknown ignored", "application/json",
       "{\"FileName\":\"a.webm\",\"NUMBER\":7,\"extra\":[1,{}]}", true, "a.webm", 7},
      {"last of several matching members wins", "application/json",
       "{\"filename\":\"a\",\"Filename\":\"b\"}", true, "b", std::nullopt},
      {"empty body", "", "", true, "", std::nullopt},
      {"null body and null members", "application/json; charset=utf-8",
       "{\"filename\":null,\"number\":null}", true, "", std::nullopt},
      {"top-level null", "application/json", "null", true, "", std::nullopt},
      {"malformed", "application/json", "{\"filename\":", false, "", std::nullopt},
      {"trailing garbage", "application/json", "{} x", false, "", std::nullopt},
      {"not an object", "application/json", "[\"a\"]", false, "", std::nullopt},
      {"string of the wrong type", "application/json", "{\"filename\":5}", false, "", std::nullopt},
      {"fraction for an integer", "application/json", "{\"number\":1.5}", false, "", std::nullopt},
      {"integer past 64 bits", "application/json", "{\"number\":18446744073709551616}", false, "",
       std::nullopt},
      {"map of the wrong type", "application/json", "{\"metadata\":{\"a\":true}}", false, "",
       std::nullopt},
      {"not JSON by its type", "text/plain", "{\"filename\":\"a\"}", false, "", std::nullopt},
      {"deep nesting", "application/json", std::string(10000, '[') + std::string(10000, ']'), false,
       "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest f("/x", c.type, c.body);
    Record rec;
    auto obj = ReadJSONObject(f.r);
    // Failures of parsing and of binding end up in one status, so a case states just whether the
    // whole succeeds.
    Status st = obj ? rec.Bind(*obj) : Fail(obj.error());
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    // After a failure the record may be partly filled, so its members are not compared.
    if (c.ok) {
      EXPECT_EQ(rec.Filename, c.filename);
      EXPECT_EQ(rec.Number, c.number);
    }
  }
}

TEST(BindTest, CapRefusesWithoutReadingPastIt) {
  std::string body = "{\"filename\":\"" + std::string(3 << 20, 'a') + "\"}";
  // The refusal has to work both with a declared length, which already tells the size, and with
  // -1, where the excess shows only while reading.
  for (bool chunked : {false, true}) {
    FakeRequest f("/x", "application/json", body, chunked);
    auto obj = ReadJSONObject(f.r, 1 << 20);
    ASSERT_FALSE(obj);
    EXPECT_TRUE(obj.error().Is(ErrBodyTooLarge()));
    // The error alone would not show that reading stopped early, so the bytes taken from the
    // source are counted too: at most 1 MiB plus 64 KiB of slack out of about 3 MiB.
    EXPECT_LE(f.body.read(), (1u << 20) + 64 * 1024) << "chunked " << chunked;
  }
}

}  // namespace
}  // namespace pkg::api::httpserver
