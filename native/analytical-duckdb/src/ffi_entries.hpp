// The DuckDB C API functions the bridge calls, in table order: the order of `ffi::Api`'s members
// and the order in which a loaded library's symbols are resolved. Every one is required.
//
// Each line is QUILLMERE_DUCKDB_ENTRY(symbol name, result type, (parameters)); the includer
// defines the macro and gets one expansion per entry. The types are those of ffi.hpp, which an
// includer that ignores them need not declare. No include guard: the list is meant to be
// expanded more than once.

// Library, configuration, database and connection.
QUILLMERE_DUCKDB_ENTRY(duckdb_library_version, const char*, ())
QUILLMERE_DUCKDB_ENTRY(duckdb_create_config, duckdb_state, (duckdb_config* out_config))
QUILLMERE_DUCKDB_ENTRY(duckdb_set_config, duckdb_state,
                       (duckdb_config config, const char* name, const char* option))
QUILLMERE_DUCKDB_ENTRY(duckdb_open_ext, duckdb_state,
                       (const char* path, duckdb_database* out_database, duckdb_config config,
                        char** out_error))
QUILLMERE_DUCKDB_ENTRY(duckdb_destroy_config, void, (duckdb_config* config))
QUILLMERE_DUCKDB_ENTRY(duckdb_close, void, (duckdb_database* database))
QUILLMERE_DUCKDB_ENTRY(duckdb_connect, duckdb_state,
                       (duckdb_database database, duckdb_connection* out_connection))
QUILLMERE_DUCKDB_ENTRY(duckdb_disconnect, void, (duckdb_connection* connection))
QUILLMERE_DUCKDB_ENTRY(duckdb_query, duckdb_state,
                       (duckdb_connection connection, const char* query, duckdb_result* out_result))

// Prepared statements and their bindings.
QUILLMERE_DUCKDB_ENTRY(duckdb_prepare, duckdb_state,
                       (duckdb_connection connection, const char* query,
                        duckdb_prepared_statement* out_prepared_statement))
QUILLMERE_DUCKDB_ENTRY(duckdb_destroy_prepare, void,
                       (duckdb_prepared_statement* prepared_statement))
QUILLMERE_DUCKDB_ENTRY(duckdb_prepare_error, const char*,
                       (duckdb_prepared_statement prepared_statement))
QUILLMERE_DUCKDB_ENTRY(duckdb_nparams, idx_t, (duckdb_prepared_statement prepared_statement))
QUILLMERE_DUCKDB_ENTRY(duckdb_prepared_statement_type, duckdb_statement_type,
                       (duckdb_prepared_statement statement))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_parameter_index, duckdb_state,
                       (duckdb_prepared_statement prepared_statement, idx_t* param_idx_out,
                        const char* name))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_null, duckdb_state,
                       (duckdb_prepared_statement prepared_statement, idx_t param_idx))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_int64, duckdb_state,
                       (duckdb_prepared_statement prepared_statement, idx_t param_idx,
                        std::int64_t val))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_double, duckdb_state,
                       (duckdb_prepared_statement prepared_statement, idx_t param_idx, double val))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_varchar_length, duckdb_state,
                       (duckdb_prepared_statement prepared_statement, idx_t param_idx,
                        const char* val, idx_t length))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_blob, duckdb_state,
                       (duckdb_prepared_statement prepared_statement, idx_t param_idx,
                        const void* data, idx_t length))
QUILLMERE_DUCKDB_ENTRY(duckdb_execute_prepared, duckdb_state,
                       (duckdb_prepared_statement prepared_statement, duckdb_result* out_result))

// Results and data chunks.
QUILLMERE_DUCKDB_ENTRY(duckdb_destroy_result, void, (duckdb_result* result))
QUILLMERE_DUCKDB_ENTRY(duckdb_result_error, const char*, (duckdb_result* result))
QUILLMERE_DUCKDB_ENTRY(duckdb_column_count, idx_t, (duckdb_result* result))
QUILLMERE_DUCKDB_ENTRY(duckdb_column_name, const char*, (duckdb_result* result, idx_t col))
QUILLMERE_DUCKDB_ENTRY(duckdb_column_type, duckdb_type, (duckdb_result* result, idx_t col))
QUILLMERE_DUCKDB_ENTRY(duckdb_fetch_chunk, duckdb_data_chunk, (duckdb_result result))
QUILLMERE_DUCKDB_ENTRY(duckdb_destroy_data_chunk, void, (duckdb_data_chunk* chunk))
QUILLMERE_DUCKDB_ENTRY(duckdb_data_chunk_get_size, idx_t, (duckdb_data_chunk chunk))
QUILLMERE_DUCKDB_ENTRY(duckdb_data_chunk_get_column_count, idx_t, (duckdb_data_chunk chunk))
QUILLMERE_DUCKDB_ENTRY(duckdb_data_chunk_get_vector, duckdb_vector,
                       (duckdb_data_chunk chunk, idx_t col_idx))
QUILLMERE_DUCKDB_ENTRY(duckdb_data_chunk_set_size, void, (duckdb_data_chunk chunk, idx_t size))

// Vectors, validity masks and strings.
QUILLMERE_DUCKDB_ENTRY(duckdb_vector_get_data, void*, (duckdb_vector vector))
QUILLMERE_DUCKDB_ENTRY(duckdb_vector_get_validity, std::uint64_t*, (duckdb_vector vector))
QUILLMERE_DUCKDB_ENTRY(duckdb_vector_ensure_validity_writable, void, (duckdb_vector vector))
QUILLMERE_DUCKDB_ENTRY(duckdb_validity_row_is_valid, bool, (std::uint64_t* validity, idx_t row))
QUILLMERE_DUCKDB_ENTRY(duckdb_validity_set_row_invalid, void,
                       (std::uint64_t* validity, idx_t row))
QUILLMERE_DUCKDB_ENTRY(duckdb_validity_set_row_valid, void, (std::uint64_t* validity, idx_t row))
QUILLMERE_DUCKDB_ENTRY(duckdb_vector_assign_string_element_len, void,
                       (duckdb_vector vector, idx_t index, const char* str, idx_t str_len))
QUILLMERE_DUCKDB_ENTRY(duckdb_vector_size, idx_t, ())
QUILLMERE_DUCKDB_ENTRY(duckdb_string_t_length, std::uint32_t, (duckdb_string_t string))
QUILLMERE_DUCKDB_ENTRY(duckdb_string_t_data, const char*, (duckdb_string_t* string))

// Logical types and table functions.
QUILLMERE_DUCKDB_ENTRY(duckdb_create_logical_type, duckdb_logical_type, (duckdb_type type))
QUILLMERE_DUCKDB_ENTRY(duckdb_destroy_logical_type, void, (duckdb_logical_type* type))
QUILLMERE_DUCKDB_ENTRY(duckdb_create_table_function, duckdb_table_function, ())
QUILLMERE_DUCKDB_ENTRY(duckdb_destroy_table_function, void,
                       (duckdb_table_function* table_function))
QUILLMERE_DUCKDB_ENTRY(duckdb_table_function_set_name, void,
                       (duckdb_table_function table_function, const char* name))
QUILLMERE_DUCKDB_ENTRY(duckdb_table_function_add_parameter, void,
                       (duckdb_table_function table_function, duckdb_logical_type type))
QUILLMERE_DUCKDB_ENTRY(duckdb_table_function_set_extra_info, void,
                       (duckdb_table_function table_function, void* extra_info,
                        duckdb_delete_callback_t destroy))
QUILLMERE_DUCKDB_ENTRY(duckdb_table_function_set_bind, void,
                       (duckdb_table_function table_function, duckdb_table_function_bind_t bind))
QUILLMERE_DUCKDB_ENTRY(duckdb_table_function_set_init, void,
                       (duckdb_table_function table_function, duckdb_table_function_init_t init))
QUILLMERE_DUCKDB_ENTRY(duckdb_table_function_set_function, void,
                       (duckdb_table_function table_function, duckdb_table_function_t function))
QUILLMERE_DUCKDB_ENTRY(duckdb_table_function_supports_projection_pushdown, void,
                       (duckdb_table_function table_function, bool pushdown))
QUILLMERE_DUCKDB_ENTRY(duckdb_register_table_function, duckdb_state,
                       (duckdb_connection con, duckdb_table_function function))

// Bind, init and function callbacks.
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_get_extra_info, void*, (duckdb_bind_info info))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_get_parameter_count, idx_t, (duckdb_bind_info info))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_get_parameter, duckdb_value,
                       (duckdb_bind_info info, idx_t index))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_add_result_column, void,
                       (duckdb_bind_info info, const char* name, duckdb_logical_type type))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_set_bind_data, void,
                       (duckdb_bind_info info, void* bind_data, duckdb_delete_callback_t destroy))
QUILLMERE_DUCKDB_ENTRY(duckdb_bind_set_error, void, (duckdb_bind_info info, const char* error))
QUILLMERE_DUCKDB_ENTRY(duckdb_init_get_bind_data, void*, (duckdb_init_info info))
QUILLMERE_DUCKDB_ENTRY(duckdb_init_set_init_data, void,
                       (duckdb_init_info info, void* init_data, duckdb_delete_callback_t destroy))
QUILLMERE_DUCKDB_ENTRY(duckdb_init_get_column_count, idx_t, (duckdb_init_info info))
QUILLMERE_DUCKDB_ENTRY(duckdb_init_get_column_index, idx_t,
                       (duckdb_init_info info, idx_t column_index))
QUILLMERE_DUCKDB_ENTRY(duckdb_init_set_max_threads, void,
                       (duckdb_init_info info, idx_t max_threads))
QUILLMERE_DUCKDB_ENTRY(duckdb_init_set_error, void, (duckdb_init_info info, const char* error))
QUILLMERE_DUCKDB_ENTRY(duckdb_function_get_init_data, void*, (duckdb_function_info info))
QUILLMERE_DUCKDB_ENTRY(duckdb_function_set_error, void,
                       (duckdb_function_info info, const char* error))

// Values.
QUILLMERE_DUCKDB_ENTRY(duckdb_destroy_value, void, (duckdb_value* value))
QUILLMERE_DUCKDB_ENTRY(duckdb_create_varchar_length, duckdb_value,
                       (const char* text, idx_t length))
QUILLMERE_DUCKDB_ENTRY(duckdb_create_double, duckdb_value, (double input))
QUILLMERE_DUCKDB_ENTRY(duckdb_create_date, duckdb_value, (duckdb_date input))
QUILLMERE_DUCKDB_ENTRY(duckdb_create_timestamp, duckdb_value, (duckdb_timestamp input))
QUILLMERE_DUCKDB_ENTRY(duckdb_get_int64, std::int64_t, (duckdb_value val))
QUILLMERE_DUCKDB_ENTRY(duckdb_get_date, duckdb_date, (duckdb_value val))
QUILLMERE_DUCKDB_ENTRY(duckdb_get_timestamp, duckdb_timestamp, (duckdb_value val))
QUILLMERE_DUCKDB_ENTRY(duckdb_get_value_type, duckdb_logical_type, (duckdb_value val))
QUILLMERE_DUCKDB_ENTRY(duckdb_get_type_id, duckdb_type, (duckdb_logical_type type))
QUILLMERE_DUCKDB_ENTRY(duckdb_get_varchar, char*, (duckdb_value value))
QUILLMERE_DUCKDB_ENTRY(duckdb_free, void, (void* ptr))

// Replacement scans.
QUILLMERE_DUCKDB_ENTRY(duckdb_add_replacement_scan, void,
                       (duckdb_database db, duckdb_replacement_callback_t replacement,
                        void* extra_data, duckdb_delete_callback_t delete_callback))
QUILLMERE_DUCKDB_ENTRY(duckdb_replacement_scan_set_function_name, void,
                       (duckdb_replacement_scan_info info, const char* function_name))
QUILLMERE_DUCKDB_ENTRY(duckdb_replacement_scan_add_parameter, void,
                       (duckdb_replacement_scan_info info, duckdb_value parameter))
QUILLMERE_DUCKDB_ENTRY(duckdb_replacement_scan_set_error, void,
                       (duckdb_replacement_scan_info info, const char* error))
