// What the run control of pktsynth calls in the version 9 template engine.
#pragma once

#include <cstdio>

// Reads a template configuration file into the template and record generator lists; ends the
// program with a message naming the line and file on a grammar error.
void readTemplateDef(const char* fileName);
// True when at least one data (respectively option) template has been read so far.
bool haveDataTemplates();
bool haveOptionTemplates();
// Sizes data packets from the data templates and prints the summary line, or ends the program.
void setupV9();
// Builds one data (respectively option) packet and sends it on sock to DestAddr, or writes it to
// file when file is not null.
void sendPak_v9(int sock, std::FILE* file);
void sendOptionPak_v9(int sock, std::FILE* file);
