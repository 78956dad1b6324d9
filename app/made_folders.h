// made_folders.h - folders made because the user asked for them, taken
// back when nothing went into them.
//
// When the user names a folder to expand into that does not exist and
// answers "Create Folder", each missing level is made and remembered; after
// the job (done, failed or cancelled) the levels made are removed again,
// deepest first, as long as they are empty. rmdir(2) itself refuses a folder
// that holds anything, so nothing the job put there, and nothing another
// program put there meanwhile, is ever removed.
#pragma once

#include <string>
#include <vector>

class MadeFolders {
 public:
  // Makes every missing folder of the absolute `path`, outermost first.
  // False with errno set when one cannot be made; those made before stay
  // listed for remove_empty().
  bool make(const std::string& path);

  // Removes the folders made, deepest first, while each is empty.
  void remove_empty() const;

  const std::vector<std::string>& made() const { return made_; }

 private:
  std::vector<std::string> made_;  // outermost first
};
