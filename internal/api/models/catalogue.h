// Records of the video catalogue: recordings, channels and playlists, as the
// catalogue client fills them from the service's replies. Fields the client
// does not fill keep their zero value (nil UUID, empty text, zero time,
// absent optional value).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/uuid.h"

namespace models {

using Time = std::chrono::system_clock::time_point;

// A recording.
struct Record {
  pkg::Uuid ID;
  std::string S3DirPath;
  Time StartAt{};
  Time EndAt{};
  std::optional<Time> ExpirationTime;
  std::optional<Time> DeletedAt;
  pkg::Uuid UserID;  // the owner
  std::optional<pkg::Uuid> ChannelID;
  std::optional<Time> SinceOnChannel;
  int64_t Size = 0;
  bool IsOnCloud = false;
  pkg::Uuid OrganizationID;
  std::vector<std::string> Moderators;  // user IDs in text form
};

struct Channel {
  pkg::Uuid ID;
  pkg::Uuid UserID;  // the owner
  std::optional<pkg::Uuid> LogoID;
  std::optional<pkg::Uuid> BannerID;
  pkg::Uuid OrganizationID;
  pkg::Uuid TenantOrganizationID;
  Time CreatedAt{};
  std::string AccessRule;
  std::string Name;
  std::string Description;
  int64_t VideoCounter = 0;
  int64_t FollowersCounter = 0;
  bool HasNotRanging = false;
  bool IsOnCloud = false;
};

struct Playlist {
  pkg::Uuid ID;
  pkg::Uuid UserID;
  pkg::Uuid ChannelID;  // the channel the playlist belongs to
  Time CreatedAt{};     // UTC
  std::string Name;
  int64_t RecordsCounter = 0;
};

}  // namespace models
