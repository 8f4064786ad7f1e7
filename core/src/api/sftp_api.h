// SFTP on SSH sessions: one SFTP session per SSH session, opened by
// sftp_open and used by the other calls, which take the session table's
// lock only to find it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::api {

// The most sftp_read_file returns.
inline constexpr uint64_t kSftpReadCap = uint64_t{128} << 20;

boost::asio::awaitable<Result<void>> sftp_open(std::string session_id);
boost::asio::awaitable<Result<std::vector<FfiFileEntry>>> sftp_list_dir(std::string session_id, std::string path);
boost::asio::awaitable<Result<std::string>> sftp_pwd(std::string session_id);
boost::asio::awaitable<Result<Bytes>> sftp_read_file(std::string session_id, std::string path);
boost::asio::awaitable<Result<Bytes>> sftp_read_range(std::string session_id, std::string path, uint64_t offset,
                                                      uint64_t length);
boost::asio::awaitable<Result<void>> sftp_write_file(std::string session_id, std::string path, Bytes data);
boost::asio::awaitable<Result<void>> sftp_mkdir(std::string session_id, std::string path);
boost::asio::awaitable<Result<void>> sftp_rename(std::string session_id, std::string old_path, std::string new_path);
boost::asio::awaitable<Result<void>> sftp_remove_dir(std::string session_id, std::string path);
boost::asio::awaitable<Result<void>> sftp_remove_file(std::string session_id, std::string path);

}  // namespace korvane::api
