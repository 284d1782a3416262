// The seed of the platform stand-in: tokens, users, organisations, channels,
// records and playlists, read from a YAML file (JSON works too). See
// README.md beside this file for the format.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api_clients/api_clients.pb.h"
#include "platform_standin/control.pb.h"

#include "pkg/core/error.h"

namespace standin {

struct SeedUser {
  proto::User user;  // roles are copied into user.roles as well
  std::vector<std::string> roles;
  std::string organization;  // organisation ID, or empty
};

struct SeedOrganization {
  proto::Organization organization;
  std::vector<std::string> domains;  // domain names that resolve to it
};

// Every ID is a UUID in canonical lower-case text; maps are keyed by it.
struct Seed {
  std::map<std::string, std::string> tokens;  // token -> user ID
  std::map<std::string, SeedUser> users;
  std::map<std::string, SeedOrganization> organizations;
  std::map<std::string, platform_standin::Channel> channels;
  std::map<std::string, platform_standin::Record> records;
  std::map<std::string, platform_standin::Playlist> playlists;
};

// Errors: "seed: <where>: <problem>" for a malformed document, an ID that is
// not a UUID, a duplicate ID, a time that is not RFC 3339, or a reference to
// an unknown user, organisation or channel.
pkg::Result<Seed> ParseSeed(std::string_view text);
pkg::Result<Seed> LoadSeed(const std::string& path);

}  // namespace standin
