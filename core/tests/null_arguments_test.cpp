// Every export answers a null pointer for an argument that is not optional
// with a panic reply naming the argument, before anything runs; the blocks
// of the arguments after it are released (the leak checker sees any that
// are not). The argument names are the public header's.
#include <gtest/gtest.h>
#include <korvane_core.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/fake_gui.h"

namespace korvane::test {
namespace {

// Each export's parameter names after the port, as the header declares them.
std::map<std::string, std::vector<std::string>> declared_parameters() {
  // If the header cannot be read, the text stays empty and the returned map has no entries. The
  // test then fails at its lookup of the first table row, not silently.
  std::ifstream in(KORVANE_PUBLIC_HEADER);
  std::stringstream ss;
  ss << in.rdbuf();
  // Comments may stand between the parameters.
  const std::string text = std::regex_replace(ss.str(), std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*)"), " ");
  std::map<std::string, std::vector<std::string>> exports;
  // Each match yields the export's name after the prefix and everything after the port up to the
  // first ')'. For a declaration such as "void wire_korvane_api_stop_forward(DartPort port, struct
  // wire_cst_list_prim_u_8_strict *forward_id)", group 2 is ", struct
  // wire_cst_list_prim_u_8_strict *forward_id", which begins with the comma that follows the port.
  const std::regex declaration(R"(void\s+wire_korvane_api_(\w+)\s*\(\s*DartPort\s+port\s*([^)]*)\))");
  // The name is the last identifier of a parameter, whatever type and stars come before it. "
  // uint16_t cols" gives "cols", and " struct wire_cst_list_String *key_ids" gives "key_ids".
  const std::regex last_word(R"((\w+)\s*$)");
  for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
    // operator[] records the export even when the port is its only parameter, so such exports
    // still appear with an empty name list and can be matched against the table.
    std::vector<std::string>& names = exports[(*it)[1]];
    std::stringstream parameters((*it)[2].str());
    // Because group 2 starts with a comma, the first piece is empty; last_word finds no word there
    // and nothing is pushed. The names therefore line up one to one with the parameters after the
    // port.
    for (std::string parameter; std::getline(parameters, parameter, ',');) {
      std::smatch name;
      if (std::regex_search(parameter, name, last_word)) names.push_back(name[1]);
    }
  }
  // Maps each export name, without the prefix, to its parameter names in declaration order, which
  // the test compares with the table's pointer flags.
  return exports;
}

// The arguments the header lets the GUI leave out.
const std::set<std::pair<std::string, std::string>> kOptional = {
    {"connect_session", "password"},         {"connect_session", "private_key"},
    {"connect_session", "passphrase"},       {"connect_session", "jump"},
    {"connect_session_via_agent", "preferred_key"},
    {"list_forwards", "session_id"},
    {"local_terminal_open", "command"},      {"local_terminal_open", "working_directory"},
    {"agent_add_key", "file_path"},          {"agent_unlock_key", "passphrase"},
    {"derive_master_key", "salt"},           {"generate_keypair", "passphrase"},
    {"inspect_private_key", "passphrase"},   {"public_key_from_pem", "passphrase"},
};

// A well-formed argument of each wire type.
template <class P>
P filled() {
  // Numbers get zero. They are never nulled, so their value only has to let the call get as far as
  // the argument checks.
  if constexpr (std::is_arithmetic_v<P>) {
    return P{};
  } else if constexpr (std::is_same_v<P, wire_cst_list_prim_u_8_strict*>) {
    // A one-byte text built by the support helper; the export owns and releases it, and the leak
    // checker sees any that is left.
    return wire_text("1");
  } else if constexpr (std::is_same_v<P, wire_cst_list_String*>) {
    return wire_texts({"1"});
  } else if constexpr (std::is_same_v<P, wire_cst_ffi_ssh_host*>) {
    // Every text field the record checks is filled, so a reply can only name the top-level
    // argument that the test nulls, never a field inside this box.
    auto* box = wire_korvane_cst_new_box_autoadd_ffi_ssh_host();
    for (auto* field : {&box->id, &box->name, &box->host, &box->username, &box->auth_method}) *field = wire_text("1");
    return box;
  } else if constexpr (std::is_same_v<P, wire_cst_ffi_jump_config*>) {
    auto* box = wire_korvane_cst_new_box_autoadd_ffi_jump_config();
    for (auto* field : {&box->host, &box->username, &box->auth_method}) *field = wire_text("1");
    return box;
  } else if constexpr (std::is_same_v<P, wire_cst_ffi_remote_desktop_config*>) {
    auto* box = wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config();
    for (auto* field : {&box->protocol, &box->host, &box->username, &box->password, &box->domain})
      *field = wire_text("1");
    return box;
  } else if constexpr (std::is_same_v<P, wire_cst_ffi_serial_config*>) {
    auto* box = wire_korvane_cst_new_box_autoadd_ffi_serial_config();
    for (auto* field : {&box->port_name, &box->parity, &box->flow_control}) *field = wire_text("1");
    return box;
  } else if constexpr (std::is_same_v<P, wire_cst_ffi_telnet_config*>) {
    auto* box = wire_korvane_cst_new_box_autoadd_ffi_telnet_config();
    for (auto* field : {&box->host, &box->terminal_type}) *field = wire_text("1");
    return box;
  } else {
    // The condition depends on P, so it fires only when this branch is instantiated. An export
    // that gains a new wire type stops compiling until a value is added above.
    static_assert(sizeof(P) == 0, "no well-formed value for this wire type");
  }
}

// Builds one argument: null when asked and the type is a pointer, otherwise a well-formed value.
template <class P>
P argument(bool null) {
  // A number cannot be null, so the flag is ignored for it and the filled value is used.
  if constexpr (std::is_pointer_v<P>) {
    if (null) return nullptr;
  }
  return filled<P>();
}

// One row of the table: an export and how to call it with one argument nulled.
struct Export {
  std::string name;
  // True where the parameter is a pointer; its size must equal the count of names the header gives
  // that export.
  std::vector<bool> pointer;  // per parameter after the port
  // Calls the export with well-formed arguments but a null one at the index.
  std::function<void(DartPort, size_t)> call_with_null_at;
};

// Expands the parameter pack with its indices, so only the parameter whose index equals null_at is
// null. For (port, a, b) with null_at 1, a is filled and b is null.
template <class... P, size_t... I>
void call_export(void (*fn)(DartPort, P...), DartPort port, size_t null_at, std::index_sequence<I...>) {
  fn(port, argument<P>(I == null_at)...);
}

// Deduces the parameter types from the function pointer, so a row needs only the name and the
// address and cannot disagree with the real signature.
template <class... P>
Export row(const char* name, void (*fn)(DartPort, P...)) {
  return {name, {std::is_pointer_v<P>...}, [fn](DartPort port, size_t null_at) {
            call_export(fn, port, null_at, std::index_sequence_for<P...>{});
          }};
}

// Names here must match the header's: the test fails for a header export missing here and for a
// row the header does not declare.
std::vector<Export> exports() {
  return {
      row("init_korvane", &wire_korvane_api_init_korvane),
      row("get_version", &wire_korvane_api_get_version),
      row("ffi_serial_config_default", &wire_korvane_api_ffi_serial_config_default),
      row("ffi_telnet_config_default", &wire_korvane_api_ffi_telnet_config_default),
      row("ffi_system_stats_default", &wire_korvane_api_ffi_system_stats_default),
      row("create_session", &wire_korvane_api_create_session),
      row("connect_session", &wire_korvane_api_connect_session),
      row("connect_session_via_agent", &wire_korvane_api_connect_session_via_agent),
      row("disconnect_session", &wire_korvane_api_disconnect_session),
      row("is_session_connected", &wire_korvane_api_is_session_connected),
      row("cleanup_dead_sessions", &wire_korvane_api_cleanup_dead_sessions),
      row("open_shell", &wire_korvane_api_open_shell),
      row("resize_terminal", &wire_korvane_api_resize_terminal),
      row("write_to_terminal", &wire_korvane_api_write_to_terminal),
      row("read_terminal_output", &wire_korvane_api_read_terminal_output),
      row("terminal_output_stream", &wire_korvane_api_terminal_output_stream),
      row("terminal_shell_exit", &wire_korvane_api_terminal_shell_exit),
      row("exec_command", &wire_korvane_api_exec_command),
      row("get_session_stats", &wire_korvane_api_get_session_stats),
      row("get_stats_command", &wire_korvane_api_get_stats_command),
      row("parse_stats_output", &wire_korvane_api_parse_stats_output),
      row("format_bytes", &wire_korvane_api_format_bytes),
      row("format_rate", &wire_korvane_api_format_rate),
      row("format_uptime", &wire_korvane_api_format_uptime),
      row("sftp_open", &wire_korvane_api_sftp_open),
      row("sftp_list_dir", &wire_korvane_api_sftp_list_dir),
      row("sftp_pwd", &wire_korvane_api_sftp_pwd),
      row("sftp_read_file", &wire_korvane_api_sftp_read_file),
      row("sftp_read_range", &wire_korvane_api_sftp_read_range),
      row("sftp_write_file", &wire_korvane_api_sftp_write_file),
      row("sftp_mkdir", &wire_korvane_api_sftp_mkdir),
      row("sftp_rename", &wire_korvane_api_sftp_rename),
      row("sftp_remove_dir", &wire_korvane_api_sftp_remove_dir),
      row("sftp_remove_file", &wire_korvane_api_sftp_remove_file),
      row("start_local_forward", &wire_korvane_api_start_local_forward),
      row("start_remote_forward", &wire_korvane_api_start_remote_forward),
      row("start_dynamic_forward", &wire_korvane_api_start_dynamic_forward),
      row("stop_forward", &wire_korvane_api_stop_forward),
      row("list_forwards", &wire_korvane_api_list_forwards),
      row("ssh_open_local_forward", &wire_korvane_api_ssh_open_local_forward),
      row("ssh_close_local_forward", &wire_korvane_api_ssh_close_local_forward),
      row("telnet_connect", &wire_korvane_api_telnet_connect),
      row("telnet_write", &wire_korvane_api_telnet_write),
      row("telnet_resize", &wire_korvane_api_telnet_resize),
      row("telnet_read_output", &wire_korvane_api_telnet_read_output),
      row("telnet_disconnect", &wire_korvane_api_telnet_disconnect),
      row("telnet_is_connected", &wire_korvane_api_telnet_is_connected),
      row("serial_connect", &wire_korvane_api_serial_connect),
      row("serial_write", &wire_korvane_api_serial_write),
      row("serial_read", &wire_korvane_api_serial_read),
      row("serial_disconnect", &wire_korvane_api_serial_disconnect),
      row("serial_is_connected", &wire_korvane_api_serial_is_connected),
      row("serial_list_ports", &wire_korvane_api_serial_list_ports),
      row("local_terminal_open", &wire_korvane_api_local_terminal_open),
      row("local_terminal_output_stream", &wire_korvane_api_local_terminal_output_stream),
      row("local_terminal_write", &wire_korvane_api_local_terminal_write),
      row("local_terminal_resize", &wire_korvane_api_local_terminal_resize),
      row("local_terminal_close", &wire_korvane_api_local_terminal_close),
      row("agent_add_key", &wire_korvane_api_agent_add_key),
      row("agent_get_key", &wire_korvane_api_agent_get_key),
      row("agent_get_keys", &wire_korvane_api_agent_get_keys),
      row("agent_remove_key", &wire_korvane_api_agent_remove_key),
      row("agent_unlock_key", &wire_korvane_api_agent_unlock_key),
      row("agent_lock_key", &wire_korvane_api_agent_lock_key),
      row("agent_lock_all", &wire_korvane_api_agent_lock_all),
      row("agent_clear", &wire_korvane_api_agent_clear),
      row("agent_expire_keys", &wire_korvane_api_agent_expire_keys),
      row("agent_is_key_unlocked", &wire_korvane_api_agent_is_key_unlocked),
      row("agent_get_unlocked_key", &wire_korvane_api_agent_get_unlocked_key),
      row("agent_get_unlocked_key_passphrase", &wire_korvane_api_agent_get_unlocked_key_passphrase),
      row("agent_set_cache_timeout", &wire_korvane_api_agent_set_cache_timeout),
      row("agent_get_cache_timeout", &wire_korvane_api_agent_get_cache_timeout),
      row("start_key_agent", &wire_korvane_api_start_key_agent),
      row("is_key_agent_running", &wire_korvane_api_is_key_agent_running),
      row("key_agent_endpoint", &wire_korvane_api_key_agent_endpoint),
      row("agent_is_key_encrypted", &wire_korvane_api_agent_is_key_encrypted),
      row("agent_scan_ssh_directory", &wire_korvane_api_agent_scan_ssh_directory),
      row("keystore_get_secret", &wire_korvane_api_keystore_get_secret),
      row("keystore_set_secret", &wire_korvane_api_keystore_set_secret),
      row("keystore_delete_secret", &wire_korvane_api_keystore_delete_secret),
      row("keystore_probe", &wire_korvane_api_keystore_probe),
      row("remote_desktop_record_picture", &wire_korvane_api_remote_desktop_record_picture),
      row("remote_desktop_connect", &wire_korvane_api_remote_desktop_connect),
      row("remote_desktop_frames", &wire_korvane_api_remote_desktop_frames),
      row("remote_desktop_status", &wire_korvane_api_remote_desktop_status),
      row("remote_desktop_disconnect", &wire_korvane_api_remote_desktop_disconnect),
      row("remote_desktop_key", &wire_korvane_api_remote_desktop_key),
      row("remote_desktop_pointer", &wire_korvane_api_remote_desktop_pointer),
      row("remote_desktop_resize", &wire_korvane_api_remote_desktop_resize),
      row("remote_desktop_ctrl_alt_del", &wire_korvane_api_remote_desktop_ctrl_alt_del),
      row("remote_desktop_clipboard_get", &wire_korvane_api_remote_desktop_clipboard_get),
      row("remote_desktop_clipboard_set", &wire_korvane_api_remote_desktop_clipboard_set),
      row("generate_random_password", &wire_korvane_api_generate_random_password),
      row("derive_master_key", &wire_korvane_api_derive_master_key),
      row("generate_dek", &wire_korvane_api_generate_dek),
      row("encrypt_data", &wire_korvane_api_encrypt_data),
      row("decrypt_data", &wire_korvane_api_decrypt_data),
      row("encrypt_with_key", &wire_korvane_api_encrypt_with_key),
      row("decrypt_with_key", &wire_korvane_api_decrypt_with_key),
      row("hash_password", &wire_korvane_api_hash_password),
      row("verify_password", &wire_korvane_api_verify_password),
      row("generate_keypair", &wire_korvane_api_generate_keypair),
      row("generate_ssh_key", &wire_korvane_api_generate_ssh_key),
      row("inspect_private_key", &wire_korvane_api_inspect_private_key),
      row("public_key_from_pem", &wire_korvane_api_public_key_from_pem),
      row("ed25519_verify", &wire_korvane_api_ed25519_verify),
      row("backup_generate_keypair", &wire_korvane_api_backup_generate_keypair),
      row("backup_decrypt_archive", &wire_korvane_api_backup_decrypt_archive),
      row("recording_new_header", &wire_korvane_api_recording_new_header),
      row("recording_seal_frame", &wire_korvane_api_recording_seal_frame),
      row("recording_encrypt_bytes", &wire_korvane_api_recording_encrypt_bytes),
      row("recording_encrypt_file", &wire_korvane_api_recording_encrypt_file),
      row("recording_decrypt_bytes", &wire_korvane_api_recording_decrypt_bytes),
      row("recording_decrypt_path", &wire_korvane_api_recording_decrypt_path),
      row("recording_decrypt_file", &wire_korvane_api_recording_decrypt_file),
      row("db_open", &wire_korvane_api_db_open),
      row("db_close", &wire_korvane_api_db_close),
      row("db_query", &wire_korvane_api_db_query),
      row("db_query_read_only", &wire_korvane_api_db_query_read_only),
      row("db_databases", &wire_korvane_api_db_databases),
      row("db_tables", &wire_korvane_api_db_tables),
      row("db_columns", &wire_korvane_api_db_columns),
      row("db_table_overview", &wire_korvane_api_db_table_overview),
  };
}

TEST(NullArguments, EveryExportNamesTheArgumentThatIsNull) {
  const auto declared = declared_parameters();
  const auto table = exports();
  std::set<std::string> listed;
  for (const Export& e : table) listed.insert(e.name);
  // This catches exports that are declared in the header but absent from the table; rows with no
  // declaration fail the lookup below instead.
  for (const auto& [name, parameters] : declared) EXPECT_TRUE(listed.count(name)) << name << " is not in the table";

  size_t cases = 0;
  for (const Export& e : table) {
    SCOPED_TRACE(e.name);
    auto found = declared.find(e.name);
    ASSERT_NE(found, declared.end());
    const std::vector<std::string>& names = found->second;
    // A mismatch means the header parse and the C signature disagree, and the name reported for a
    // null would then be checked against the wrong parameter.
    ASSERT_EQ(names.size(), e.pointer.size());
    for (size_t i = 0; i < names.size(); ++i) {
      // Numbers cannot be null, and the optional pairs are expected to accept null, so neither is
      // a case here.
      if (!e.pointer[i] || kOptional.count({e.name, names[i]})) continue;
      Reply r = call([&](DartPort p) { e.call_with_null_at(p, i); });
      // Kind 3 is the panic reply, the same kind the probe reports for a second init.
      EXPECT_EQ(r.kind, 3) << names[i];
      // The message carries the header's name for the argument, so a renamed parameter fails here
      // as well as in the parse.
      EXPECT_EQ(r.payload.s, "argument " + names[i] + " is null, but it is not optional");
      ++cases;
    }
  }
  // The floor guards against a parse that finds too few parameters, for example a broken regex,
  // which would otherwise pass with almost nothing tested.
  EXPECT_GT(cases, 150u);
}

// Nulls nested one level down are reported with the argument's name and then the field's or
// element's position.
TEST(NullArguments, NullsInsideRecordsAndListsAreNamedToo) {
  Reply host = call([](DartPort p) {
    auto* box = filled<wire_cst_ffi_ssh_host*>();
    // Releases both the bytes and the header of the text that filled made, so that nulling the
    // field leaves nothing behind for the leak checker.
    std::free(box->username->ptr);
    std::free(box->username);
    box->username = nullptr;
    wire_korvane_api_create_session(p, box);
  });
  EXPECT_EQ(host.kind, 3);
  EXPECT_EQ(host.payload.s, "argument host: field username is null, but it is not optional");

  Reply config = call([](DartPort p) {
    // Only host is set; terminal_type is left as the new box holds it, and the expected reply
    // shows that the export reads it as null.
    auto* box = wire_korvane_cst_new_box_autoadd_ffi_telnet_config();
    box->host = wire_text("127.0.0.1");
    wire_korvane_api_telnet_connect(p, wire_text("t"), box);
  });
  EXPECT_EQ(config.kind, 3);
  EXPECT_EQ(config.payload.s, "argument config: field terminal_type is null, but it is not optional");

  Reply keys = call([](DartPort p) {
    // Slot 1 of the three is never set. The reply counts from one, so the null at index 1 is
    // reported as text 2.
    auto* list = wire_korvane_cst_new_list_String(3);
    list->ptr[0] = wire_text("a");
    list->ptr[2] = wire_text("c");
    wire_korvane_api_start_key_agent(p, list);
  });
  EXPECT_EQ(keys.kind, 3);
  EXPECT_EQ(keys.payload.s, "argument key_ids: text 2 of the list is null");

  // A text whose length promises bytes it has no block for.
  Reply text = call([](DartPort p) {
    // A list made with no elements whose length is then raised to 4. The reply describes the list
    // by its length instead of naming the argument.
    auto* header = wire_korvane_cst_new_list_prim_u_8_strict(0);
    header->len = 4;
    wire_korvane_api_hash_password(p, header);
  });
  EXPECT_EQ(text.kind, 3);
  EXPECT_EQ(text.payload.s, "a list of 4 elements without its elements");
}

}  // namespace
}  // namespace korvane::test
