// drop_handlers.h - what a drop on each zone does.
//
// Both ignore drops while a job is pending (the main window is greyed out
// then, but a drop already in flight can still arrive). on_drop_compress
// never overwrites an existing archive without the user choosing
// "Overwrite"; on_drop_extract starts nothing for a file that is not an
// archive of this program.
#pragma once

#include <string>

void on_drop_compress(const std::string& path, bool shift, void* user_data);
void on_drop_extract(const std::string& path, bool shift, void* user_data);
