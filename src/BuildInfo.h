#pragma once

// Repository state of the commit this program was built from, embedded at build time.
bool buildInfoPopulated();
bool buildInfoModified();
const char* buildCommitHash();
const char* buildCommitDate();
const char* buildCommitSubject();
const char* buildCommitBody();
const char* buildDescribe();
const char* buildBranch();
