/*
 * Turns a YAML seed document into a Seed. LoadSeed reads the file and hands its text to ParseSeed,
 * which checks the outer shape and lets Read build the sections through a Reader. The Reader does
 * not stop at a bad value: it records a problem and carries on with an empty value, a zero or a
 * skipped item, so its error has to be checked before the seed is used. Organizations are read
 * before users and channels before playlists, because references are checked against what is
 * already stored.
 */
#include "devtools/platform-standin/seed.h"

#include <google/protobuf/util/time_util.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "pkg/core/format.h"
#include "pkg/core/uuid.h"

namespace standin {
namespace {

using google::protobuf::util::TimeUtil;

// Reads one seed document; every problem is collected as the first error.
class Reader {
 public:
  // Set by the first Problem call and never cleared, so a Reader serves one document.
  std::optional<pkg::Error> error;

  void Problem(const std::string& where, std::string_view what) {
    if (!error) error = pkg::Error(pkg::Sprintf("seed: %s: %s", where, what));
  }

  std::string Text(const YAML::Node& node, const std::string& where, const char* key) {
    const YAML::Node v = node[key];
    // A missing key and an explicit null both read as empty text. The test for a missing key must
    // come first, since yaml-cpp throws when such a node is asked for its type.
    if (!v || v.IsNull()) return {};
    if (!v.IsScalar()) {
      Problem(where + "." + key, "not a text");
      return {};
    }
    return v.Scalar();
  }

  // Returns the parsed UUID's own text, not the spelling in the document, so that references and
  // map keys are compared in one form. With `required` false an absent ID is accepted, but a
  // malformed one is still a problem.
  std::string ID(const YAML::Node& node, const char* key, const std::string& where,
                 bool required = true) {
    const std::string text = Text(node, where, key);
    if (text.empty()) {
      if (required) Problem(where + "." + key, "missing");
      return {};
    }
    auto id = pkg::Uuid::Parse(text);
    if (!id) {
      Problem(where + "." + key, pkg::Sprintf("not a UUID: %q", text));
      return {};
    }
    return id->String();
  }

  std::vector<std::string> IDs(const YAML::Node& node, const char* key, const std::string& where) {
    std::vector<std::string> out;
    const YAML::Node v = node[key];
    if (!v || v.IsNull()) return out;
    if (!v.IsSequence()) {
      Problem(where + "." + key, "not a list");
      return out;
    }
    for (size_t i = 0; i < v.size(); ++i) {
      auto id = v[i].IsScalar() ? pkg::Uuid::Parse(v[i].Scalar()) : std::nullopt;
      if (!id) {
        // The label is built from the parent's: for "channels[2]", key "editors" and index 0 it
        // reads "channels[2].editors[0]". The loop goes on without the bad item.
        Problem(pkg::Sprintf("%s.%s[%d]", where, key, i), "not a UUID");
        continue;
      }
      out.push_back(id->String());
    }
    return out;
  }

  std::vector<std::string> Texts(const YAML::Node& node, const char* key,
                                 const std::string& where) {
    std::vector<std::string> out;
    const YAML::Node v = node[key];
    if (!v || v.IsNull()) return out;
    if (!v.IsSequence()) {
      Problem(where + "." + key, "not a list");
      return out;
    }
    for (const auto& item : v) out.push_back(item.IsScalar() ? item.Scalar() : std::string());
    return out;
  }

  // Leaves `out` untouched when the key is absent or empty.
  void Time(const YAML::Node& node, const char* key, const std::string& where,
            google::protobuf::Timestamp* out) {
    const std::string text = Text(node, where, key);
    if (text.empty()) return;
    if (!TimeUtil::FromString(text, out)) Problem(where + "." + key, "not an RFC 3339 time");
  }

  int64_t Int(const YAML::Node& node, const char* key, const std::string& where) {
    const std::string text = Text(node, where, key);
    if (text.empty()) return 0;
    try {
      size_t used = 0;
      const int64_t v = std::stoll(text, &used);
      // std::stoll stops at the first character it cannot use: "12x" gives 12 with `used` 2 of 3,
      // so it goes on to the problem below. Text without a number and values out of range get
      // there through the catch.
      if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    Problem(where + "." + key, "not an integer");
    return 0;
  }

  // The items of a top-level list, each with its "where" label.
  std::vector<std::pair<std::string, YAML::Node>> Items(const YAML::Node& root, const char* key) {
    std::vector<std::pair<std::string, YAML::Node>> out;
    const YAML::Node list = root[key];
    if (!list || list.IsNull()) return out;
    if (!list.IsSequence()) {
      Problem(key, "not a list");
      return out;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].IsMap()) {
        Problem(pkg::Sprintf("%s[%d]", key, i), "not a mapping");
        continue;
      }
      // The index is the position in the document, not in `out`: if item 0 was skipped, the next
      // one is still labelled [1].
      out.emplace_back(pkg::Sprintf("%s[%d]", key, i), list[i]);
    }
    return out;
  }
};

// Stores one entry under its ID. An empty ID was already reported by Reader::ID, so the entry is
// dropped without a second problem. On a duplicate, emplace keeps the first entry.
template <class Map>
void Insert(Reader& r, Map& map, const std::string& id, const std::string& where,
            typename Map::mapped_type value) {
  if (id.empty()) return;
  if (!map.emplace(id, std::move(value)).second) r.Problem(where + ".id", "duplicate ID");
}

Seed Read(Reader& r, const YAML::Node& root) {
  Seed seed;
  if (const YAML::Node tokens = root["tokens"]; tokens && !tokens.IsNull()) {
    if (!tokens.IsMap()) {
      r.Problem("tokens", "not a mapping of token to user ID");
    } else {
      for (const auto& kv : tokens) {
        const std::string token = kv.first.Scalar();
        auto id = kv.second.IsScalar() ? pkg::Uuid::Parse(kv.second.Scalar()) : std::nullopt;
        // The token itself is a secret: problems name its position only.
        if (token.empty()) r.Problem("tokens", "empty token");
        if (!id) r.Problem("tokens", "a token's user ID is not a UUID");
        // Only a complete pair is stored; the ID is kept in the same form as the keys of the users
        // map.
        if (!token.empty() && id) seed.tokens[token] = id->String();
      }
    }
  }

  for (auto& [where, n] : r.Items(root, "organizations")) {
    SeedOrganization o;
    const std::string id = r.ID(n, "id", where);
    o.organization.set_id(id);
    o.organization.set_name(r.Text(n, where, "name"));
    o.organization.set_description(r.Text(n, where, "description"));
    o.organization.set_created_at(r.Text(n, where, "created_at"));
    for (auto& [gwhere, g] : r.Items(n, "groups")) {
      auto* group = o.organization.add_groups();
      // Group IDs are read as plain texts, so unlike the organization's own ID they need not be
      // UUIDs.
      group->set_id(r.Text(g, gwhere, "id"));
      group->set_name(r.Text(g, gwhere, "name"));
    }
    o.domains = r.Texts(n, "domains", where);
    Insert(r, seed.organizations, id, where, std::move(o));
  }

  for (auto& [where, n] : r.Items(root, "users")) {
    SeedUser u;
    const std::string id = r.ID(n, "id", where);
    proto::User& p = u.user;
    p.set_id(id);
    p.set_login(r.Text(n, where, "login"));
    p.set_name(r.Text(n, where, "name"));
    p.set_initials(r.Text(n, where, "initials"));
    p.set_avatar_http_path(r.Text(n, where, "avatar_http_path"));
    p.set_domain_id(r.Text(n, where, "domain_id"));
    p.set_email(r.Text(n, where, "email"));
    p.set_status(r.Text(n, where, "status"));
    p.set_position(r.Text(n, where, "position"));
    p.set_created_at(r.Text(n, where, "created_at"));
    p.set_updated_at(r.Text(n, where, "updated_at"));
    p.set_deleted_at(r.Text(n, where, "deleted_at"));
    p.set_unmaskedname(r.Text(n, where, "unmasked_name"));
    u.roles = r.Texts(n, "roles", where);
    // The roles are held twice, in the message and beside it in the SeedUser; a change to one has
    // to be made to the other.
    for (const auto& role : u.roles) p.add_roles(role);
    u.organization = r.ID(n, "organization", where, /*required=*/false);
    // This lookup relies on the organizations having been read above, and on both IDs coming from
    // Reader::ID.
    if (!u.organization.empty() && !seed.organizations.contains(u.organization)) {
      r.Problem(where + ".organization", "unknown organisation");
    }
    Insert(r, seed.users, id, where, std::move(u));
  }

  for (auto& [where, n] : r.Items(root, "channels")) {
    platform_standin::Channel c;
    const std::string id = r.ID(n, "id", where);
    c.set_id(id);
    // Owner and editors have to be UUIDs but are not looked up among the seeded users.
    c.set_owner(r.ID(n, "owner", where));
    for (const auto& e : r.IDs(n, "editors", where)) c.add_editors(e);
    c.set_name(r.Text(n, where, "name"));
    c.set_organization_id(r.ID(n, "organization", where, /*required=*/false));
    // mutable_created_at creates the field, so a channel without the key carries a zero timestamp
    // and not an unset one.
    r.Time(n, "created_at", where, c.mutable_created_at());
    Insert(r, seed.channels, id, where, std::move(c));
  }

  for (auto& [where, n] : r.Items(root, "records")) {
    platform_standin::Record rec;
    const std::string id = r.ID(n, "id", where);
    rec.set_id(id);
    rec.set_owner(r.ID(n, "owner", where));
    // Moderators are kept as written: the catalogue compares them as texts.
    for (const auto& m : r.Texts(n, "moderators", where)) rec.add_moderators(m);
    rec.set_name(r.Text(n, where, "name"));
    rec.set_s3_dir_path(r.Text(n, where, "s3_dir_path"));
    rec.set_s3_id(r.Text(n, where, "s3_id"));
    Insert(r, seed.records, id, where, std::move(rec));
  }

  for (auto& [where, n] : r.Items(root, "playlists")) {
    platform_standin::Playlist p;
    const std::string id = r.ID(n, "id", where);
    p.set_id(id);
    p.set_owner(r.ID(n, "owner", where));
    p.set_channel(r.ID(n, "channel", where));
    // A missing channel was already reported by Reader::ID; this catches a well-formed ID that no
    // seeded channel has.
    if (!p.channel().empty() && !seed.channels.contains(p.channel())) {
      r.Problem(where + ".channel", "unknown channel");
    }
    p.set_name(r.Text(n, where, "name"));
    r.Time(n, "created_at", where, p.mutable_created_at());
    // Taken as written, 0 when absent; it is not counted from the seeded records.
    p.set_records_counter(r.Int(n, "records_counter", where));
    Insert(r, seed.playlists, id, where, std::move(p));
  }
  return seed;
}

}  // namespace

pkg::Result<Seed> ParseSeed(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return pkg::Fail(pkg::Sprintf("seed: %s", e.what()));
  }
  // An empty document loads as null and gives an empty seed, not an error.
  if (root.IsNull()) return Seed{};
  if (!root.IsMap()) return pkg::Fail("seed: the document is not a mapping");
  Reader reader;
  Seed seed;
  // yaml-cpp can throw on node access as well as on parsing, so the walk needs a handler of its
  // own.
  try {
    seed = Read(reader, root);
  } catch (const YAML::Exception& e) {
    return pkg::Fail(pkg::Sprintf("seed: %s", e.what()));
  }
  // Any recorded problem discards the whole seed, including the sections that were read without
  // one.
  if (reader.error) return pkg::Fail(*reader.error);
  return seed;
}

pkg::Result<Seed> LoadSeed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return pkg::Fail(pkg::Sprintf("seed: cannot read %q", path));
  std::ostringstream text;
  text << in.rdbuf();
  return ParseSeed(text.str());
}

}  // namespace standin
