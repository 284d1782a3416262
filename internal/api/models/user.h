// Records of the clients directory: a user's account with the user, the
// user's roles and organisation.
#pragma once

#include <string>
#include <vector>

namespace models {

struct User {
  std::string ID;
  std::string Login;
  std::string Name;
  std::string Initials;
  std::string AvatarHTTPPath;
  std::string DomainID;
  std::string Email;
};

struct OrganizationGroup {
  std::string ID;
  std::string Name;
};

struct Organization {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string CreatedAt;  // as the directory writes it
  std::vector<OrganizationGroup> Groups;
};

// Always carries a User and an Organization; their fields are empty when the
// directory's reply left them out.
struct UserAccount {
  models::User User;
  std::vector<std::string> Roles;
  models::Organization Organization;
};

}  // namespace models
