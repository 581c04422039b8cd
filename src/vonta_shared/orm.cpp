// vonta_shared.orm: the package's relational schema, 18 tables on one
// declarative base.
//
// The tables are written down once, as data, and turned into declarative
// classes by one builder, so every table follows the same conventions: the
// four key columns from `OrmBase`, foreign keys without a type of their own
// (they take the referenced key's), one-way many-to-one relationships named
// after their column without "_id", `created`/`updated` last.
#include "native/native.hpp"
#include "python.hpp"
#include "registry.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {
namespace py = pybind11;
using native::Args;
using native::param;
using vonta::import_attr;

constexpr const char *kModule = "vonta_shared.orm";

// ------------------------------------------------------ the description

enum class Type { text, integer, real, boolean, datetime, json, pickle, key };

enum Flag : unsigned {
    none = 0,
    not_null = 1,
    primary = 2,
    // One edge of a foreign-key cycle ("model" <-> the two run tables): added
    // after the tables and dropped before them, under the name PostgreSQL
    // gives an unnamed key, so a schema first built without names drops too.
    cyclic = 4,
};

struct Col {
    std::string_view name;
    Type type;
    int length = 0;               // text: 0 = no declared length
    std::string_view target = {}; // key: "table.id"
    unsigned flags = none;
};

constexpr Col S(std::string_view n, int len = 0, unsigned f = none) { return {n, Type::text, len, {}, f}; }
constexpr Col I(std::string_view n) { return {n, Type::integer}; }
constexpr Col F(std::string_view n) { return {n, Type::real}; }
constexpr Col B(std::string_view n) { return {n, Type::boolean}; }
constexpr Col DT(std::string_view n) { return {n, Type::datetime}; }
constexpr Col J(std::string_view n) { return {n, Type::json}; }
constexpr Col P(std::string_view n) { return {n, Type::pickle}; }
constexpr Col FK(std::string_view n, std::string_view target, unsigned f = none) { return {n, Type::key, 0, target, f}; }

struct Rel {
    std::string_view name;    // its column is name + "_id"
    std::string_view target;  // class name
    bool explicit_join = false;  // where two tables are tied by more than one key
    bool post_update = false;    // one side of a cycle: written in a second step
};

struct TableDef {
    std::string_view cls;
    std::string_view table;
    std::string_view base;  // "" = OrmBase
    bool stamped;           // ends with created/updated
    std::vector<Col> cols;
    std::vector<Rel> rels;
};

const std::vector<TableDef> &schema() {
    static const std::vector<TableDef> tables{
        {"Benchmark", "benchmark", "", true,
         {S("name", 50), S("description", 255), S("version", 50), DT("start"), DT("end"), F("seconds"),
          S("total_benchmarks")},
         {}},
        {"Blob", "blob", "", false,
         {P("data"), DT("expires"), S("content_type"), S("filename"), S("extension"), S("uri"), I("rows"), I("cols"),
          J("column_names")},
         {}},
        {"Dataset", "dataset", "", true,
         {B("validated"), B("conditioned"), S("title", 50), S("description", 255), S("path", 255), S("parent_id", 25),
          S("dataset_store", 50), DT("retain_local_data_until")},
         {}},
        {"Disparity", "disparity", "", true,
         {S("disparity_type"), P("summary_table"), J("protected_groups"), J("reference_groups"),
          J("group_categories"), F("air_threshold"), F("percent_difference_threshold"), I("max_for_fishers"),
          P("summary_table_hstacked"), F("fdr_threshold"), F("smd_threshold"), F("residual_smd_threshold"),
          S("smd_denominator", 50), S("residual_smd_denominator", 50), B("lower_score_favorable"),
          F("odds_ratio_threshold"), B("shift_zeros"), F("p_value_threshold"), F("difference_threshold"),
          F("ratio_threshold"), S("shortfall_method", 50)},
         {}},
        {"Explanation", "explanation", "", true, {S("link")}, {}},
        {"FeatureSelection", "feature_selection", "", true,
         {FK("model_id", "model.id", cyclic), F("training_subsampling"), F("quality_subsampling"),
          F("disparity_subsampling"), I("minimum_features"), I("maximum_features"), I("initial_epoch_size"),
          I("epoch_size"), I("n_epochs"), F("combination_rate"), F("combination_degree"), B("keep_estimators"),
          B("parallel_build"), DT("stop_time"), S("state"), P("baselines"), I("job_percent"), DT("job_start"),
          DT("job_end"), I("epoch"), P("_zemoizer"), P("_memoizer"), P("_gene_pool"), P("_objective_pool"),
          P("_ext_props")},
         {{"model", "Model", true}}},
        {"HyperparameterTuning", "hyperparameter_tuning", "", true,
         {FK("model_id", "model.id", cyclic), F("training_subsampling"), F("quality_subsampling"),
          F("disparity_subsampling"), I("n_explorations"), I("n_evaluations"), DT("stop_time"), S("state"),
          J("baselines"), I("job_percent"), DT("job_start"), DT("job_end"), I("epoch"), J("_bounds"), P("_queue"),
          J("_memoizer"), P("_ext_props")},
         {{"model", "Model", true}}},
        {"Log", "log", "", true,
         {DT("datetime"), S("text"), I("log_level"), S("vonta_id", 25), B("for_display"), S("group", 25),
          S("mimetype", 25)},
         {}},
        {"Model", "model", "", true,
         {S("alias", 50),
          S("model_type", 50),
          FK("training_data_id", "dataset.id"),
          FK("quality_data_id", "dataset.id"),
          FK("disparity_data_id", "dataset.id"),
          FK("early_stopping_data_id", "dataset.id"),
          FK("explained_data_id", "dataset.id"),
          FK("reference_data_id", "dataset.id"),
          S("label", 50),
          I("random_state"),
          S("id_column", 50),
          S("sample_weight", 50),
          S("intercept", 50),
          P("custom_quality_fx"),
          S("outcome_method", 50),
          F("outcome_cutoff"),
          B("lower_score_favorable"),
          P("custom_outcome_fx"),
          P("custom_transformed_score_fx"),
          S("quality_metric", 50),
          J("protected_groups"),
          J("reference_groups"),
          J("group_categories"),
          S("disparity_calculation", 50),
          F("air_threshold"),
          F("percent_difference_threshold"),
          I("max_for_fishers"),
          F("smd_threshold"),
          S("smd_denominator", 50),
          S("shortfall_method", 50),
          S("prediction_column", 50),
          F("quality"),
          FK("disparity_id", "disparity.id"),
          FK("explanation_id", "explanation.id"),
          F("vonta_quality"),
          F("vonta_disparity"),
          S("model_state", 50),
          DT("build_start"),
          I("build_percent"),
          DT("build_end"),
          P("output_estimator"),
          P("custom_estimator"),
          S("title", 50),
          S("description", 255),
          S("parent_id", 25),
          FK("feature_selection_id", "feature_selection.id", cyclic),
          FK("hyperparameter_tuning_id", "hyperparameter_tuning.id", cyclic),
          I("model_no"),
          I("epoch"),
          S("group", 25),
          B("keep_data"),
          B("keep_custom_estimator"),
          B("keep_output_estimator"),
          P("_ext_props")},
         {{"disparity_data", "Dataset", true},
          {"disparity", "Disparity"},
          {"early_stopping_data", "Dataset", true},
          {"explained_data", "Dataset", true},
          {"explanation", "Explanation"},
          {"feature_selection", "FeatureSelection", true, true},
          {"hyperparameter_tuning", "HyperparameterTuning", true, true},
          {"quality_data", "Dataset", true},
          {"reference_data", "Dataset", true},
          {"training_data", "Dataset", true}}},
        {"User", "user", "", true, {S("username", 50), S("email", 50), S("full_name", 50), B("disabled")}, {}},
        {"BenchmarkTestResult", "benchmark_test_result", "", true,
         {FK("benchmark_id", "benchmark.id"), S("name", 50), S("description", 255), S("version", 50), DT("start"),
          DT("end"), F("seconds"), F("mib"), S("stdout", 2000), S("stderr", 2000)},
         {{"benchmark", "Benchmark"}}},
        {"Feature", "feature", "", true,
         {FK("model_id", "model.id"), S("name", 50), S("category", 50), S("description", 255), I("monotonicity"),
          S("aggregation", 50)},
         {{"model", "Model"}}},
        {"FeatureSelectionJournal", "feature_selection_journal", "", true,
         {FK("feature_selection_id", "feature_selection.id"), I("seq"), DT("timestamp"), I("cumulative_models_built"),
          I("minimum_features"), I("maximum_features"), P("training_subsampling"), P("quality_subsampling"),
          P("disparity_subsampling"), I("initial_epoch_size"), I("epoch_size"), I("n_epochs"),
          F("combination_degree"), F("combination_rate"), DT("stop_time"), S("state", 50)},
         {{"feature_selection", "FeatureSelection"}}},
        {"FeatureSelectionJournalPerf", "feature_selection_journal_perf", "FeatureSelectionJournal", false,
         {FK("feature_selection_journal_id", "feature_selection_journal.id", primary), I("epoch_no"), F("evaluate"),
          I("evaluate_bytes"), F("survivors"), I("survivors_bytes"), F("journal"), I("journal_bytes"),
          F("proliferate"), I("proliferate_bytes"), F("display"), I("display_bytes"), F("merge"), I("merge_bytes"),
          F("write"), I("write_bytes"), F("total"), I("total_bytes"), F("memory_total_gb"), F("memory_available_gb"),
          F("memory_used_percent"), F("memory_used_gb"), F("memory_free_gb")},
         {}},
        {"Hyperparameter", "hyperparameter", "", true,
         {FK("model_id", "model.id"), S("name", 50, not_null), P("value"), S("group", 50), B("is_factory"),
          B("tunable"), F("lower_bound"), F("upper_bound"), I("step"), P("possible_values")},
         {{"model", "Model"}}},
        {"HyperparameterTuningEvaluationPerf", "hyperparameter_tuning_evaluation_perf", "", false,
         {FK("hyperparameter_tuning_id", "hyperparameter_tuning.id"), I("epoch_no"), F("proliferate"), F("evaluate"),
          F("merge"), F("write"), F("total")},
         {{"hyperparameter_tuning", "HyperparameterTuning"}}},
        {"HyperparameterTuningJournal", "hyperparameter_tuning_journal", "", true,
         {FK("hyperparameter_tuning_id", "hyperparameter_tuning.id"), I("seq"), DT("timestamp"),
          I("cumulative_models_built"), F("training_subsampling"), F("quality_subsampling"),
          F("disparity_subsampling"), DT("stop_time"), S("state", 50)},
         {{"hyperparameter_tuning", "HyperparameterTuning"}}},
        {"HyperparameterTuningJournalPerf", "hyperparameter_tuning_journal_perf", "HyperparameterTuningJournal", false,
         {FK("hyperparameter_tuning_journal_id", "hyperparameter_tuning_journal.id", primary), I("epoch_no"),
          F("clone"), F("build_alternative"), F("shortfall"), F("persist_alternative"), F("memoize"), F("merge"),
          F("write"), F("total")},
         {}},
    };
    return tables;
}

// The indexes the package's own reads need. The log is read by record, oldest
// first (a record's `log`, the summary, GET "/log?vonta_id=..."), and as a
// whole by time (`Log.tail`, GET "/log"); without them each read scans every
// entry ever logged. No other non-key column is queried: records are read by
// their id and relationships load their target by its id.
struct IndexDef {
    std::string_view table;
    std::string_view name;
    std::vector<std::string_view> columns;
};

const std::vector<IndexDef> &indexes() {
    static const std::vector<IndexDef> all{
        {"log", "ix_log_vonta_id_datetime", {"vonta_id", "datetime"}},
        {"log", "ix_log_datetime", {"datetime"}},
    };
    return all;
}

// ------------------------------------------------------ column types

// MySQL and MariaDB (dialect names "mysql" and "mariadb") need other forms of
// some types: VARCHAR must have a length, TEXT and BLOB end at 64 KiB, FLOAT
// is single precision and DATETIME drops the microseconds. Elsewhere the
// declared type is used as it is.
py::object on_mysql(py::object type, const py::object &there) {
    return type.attr("with_variant")(there, "mysql").attr("with_variant")(there, "mariadb");
}

py::object column_type(const Col &c) {
    auto sa = [](const char *name) { return import_attr("sqlalchemy", name); };
    auto mysql = [](const char *name) { return import_attr("sqlalchemy.dialects.mysql", name); };
    switch (c.type) {
    case Type::text: return c.length ? sa("String")(c.length) : on_mysql(sa("String")(), mysql("LONGTEXT")());
    case Type::integer: return sa("Integer")();
    case Type::real: return on_mysql(sa("Float")(), mysql("DOUBLE")(py::arg("asdecimal") = false));
    case Type::boolean: return sa("Boolean")();
    case Type::datetime: return on_mysql(sa("DateTime")(), mysql("DATETIME")(py::arg("fsp") = 6));
    case Type::json: return sa("JSON")();
    case Type::pickle: return sa("PickleType")(py::arg("impl") = on_mysql(sa("LargeBinary")(), mysql("LONGBLOB")()));
    case Type::key: break;
    }
    return py::none();
}

py::object column(const Col &c, const std::string &table) {
    py::dict kw;
    if (c.flags & not_null) kw["nullable"] = false;
    if (c.flags & primary) kw["primary_key"] = true;
    if (c.type != Type::key) return import_attr("sqlalchemy", "Column")(column_type(c), **kw);
    py::dict fk;
    if (c.flags & cyclic) {
        fk["use_alter"] = true;
        fk["name"] = table + "_" + std::string(c.name) + "_fkey";
    }
    py::object key = import_attr("sqlalchemy", "ForeignKey")(std::string(c.target), **fk);
    return import_attr("sqlalchemy", "Column")(key, **kw);
}

// The relationship's target and join condition are resolved when the mappers
// are configured, after every class exists ("feature_selection" refers to
// "model", declared later).
py::object relation(const Rel &r, const std::string &cls, py::module_ m) {
    std::string target(r.target);
    py::dict kw;
    if (r.explicit_join) {
        std::string column = std::string(r.name) + "_id";
        kw["primaryjoin"] = py::cpp_function([m, cls, target, column]() {
            return native::eq(m.attr(cls.c_str()).attr(column.c_str()), m.attr(target.c_str()).attr("id"));
        });
    }
    if (r.post_update) kw["post_update"] = true;
    auto resolve = py::cpp_function([m, target]() { return m.attr(target.c_str()); });
    return import_attr("sqlalchemy.orm", "relationship")(resolve, **kw);
}

// ------------------------------------------------------------ OrmBase

py::object save(Args &a) {
    py::object self = a[0], session = a[1];
    py::object id = self.attr("id");
    if (py::bool_(id)) {
        session.attr("merge")(self);
    } else {
        // An empty text is no id: the row gets a new one, as for none,
        // instead of the key "" that a second such save would collide with.
        if (!id.is_none()) py::setattr(self, "id", py::none());
        session.attr("add")(self);
    }
    session.attr("commit")();
    return py::none();
}

py::object as_dict(Args &a) {
    py::object self = a[0];
    py::dict out;
    for (py::handle c : self.attr("__table__").attr("columns")) {
        py::object name = c.attr("name");
        out[name] = py::getattr(self, name);
    }
    return out;
}

py::object make_orm_base(py::object base, py::object utilities) {
    py::object session_t = import_attr("sqlalchemy.orm", "Session");
    py::object Column = import_attr("sqlalchemy", "Column");
    auto text = [](int n) { return import_attr("sqlalchemy", "String")(n); };
    native::Members fields{
        {"__abstract__", py::bool_(true)},
        {"id", Column(text(25), py::arg("primary_key") = true, py::arg("default") = utilities.attr("get_new_id"))},
        {"__user__", Column(text(50))},
        {"__node__", Column(text(50))},
        {"__version__", Column(text(50))},
    };
    native::Class cls({"OrmBase", "", kModule, "", {base}});
    cls.fields(fields)
        .def("save", {param("self"), param("session", session_t)}, py::none(), save,
             "Store the record through `session` and commit.")
        .def("as_dict", {param("self")}, vonta::builtin("dict"), as_dict,
             "The values of the record's own table's columns, by column name.");
    return cls.build();
}

py::object make_table(const TableDef &t, py::module_ &m) {
    std::string cls(t.cls), table(t.table);
    native::Members fields{{"__tablename__", py::str(table)}};
    auto add = [&](const Col &c) { fields.emplace_back(std::string(c.name), column(c, table)); };
    for (const Col &c : t.cols) add(c);
    if (t.stamped)
        for (const Col &c : {DT("created"), DT("updated")}) add(c);
    for (const Rel &r : t.rels) fields.emplace_back(std::string(r.name), relation(r, cls, m));
    py::object base = m.attr(t.base.empty() ? "OrmBase" : std::string(t.base).c_str());
    return native::new_class({cls, "", kModule, "", {base}}, fields);
}

void orm_body(py::module_ &m) {
    m.attr("Utilities") = import_attr("vonta_shared._utilities", "Utilities");
    for (const char *name : {"JSON", "Boolean", "Column", "DateTime", "Float", "ForeignKey", "Index", "Integer",
                             "PickleType", "String"})
        m.attr(name) = import_attr("sqlalchemy", name);
    for (const char *name : {"declarative_base", "Session", "relationship"})
        m.attr(name) = import_attr("sqlalchemy.orm", name);
    py::object base = import_attr("sqlalchemy.orm", "declarative_base")();
    m.attr("Base") = base;
    m.attr("metadata") = base.attr("metadata");
    m.attr("OrmBase") = make_orm_base(base, m.attr("Utilities"));
    for (const TableDef &t : schema()) m.attr(std::string(t.cls).c_str()) = make_table(t, m);
    // An Index given a table's columns joins that table.
    py::object tables = m.attr("metadata").attr("tables");
    for (const IndexDef &ix : indexes()) {
        py::object columns = tables[py::str(std::string(ix.table))].attr("c");
        py::list args;
        args.append(py::str(std::string(ix.name)));
        for (std::string_view c : ix.columns) args.append(columns[py::str(std::string(c))]);
        import_attr("sqlalchemy", "Index")(*args);
    }
}

vonta::Submodule orm_module{"vonta_shared.orm", &orm_body};

}  // namespace
