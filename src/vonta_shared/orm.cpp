// vonta_shared.orm: the package's relational schema, 18 tables on one
// declarative base.
//
// The tables are written down once, as data, and turned into declarative
// classes by one builder, so every table follows the same conventions: the
// four key columns from `OrmBase`, foreign keys without a type of their own
// (they take the referenced key's), one-way many-to-one relationships named
// after their column without "_id", `created`/`updated` last.
#include "native/native.hpp"
#include "vonta_shared/python.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/shared_session.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {
namespace py = pybind11;
using native::Args;
using native::param;
using vonta::import_attr;

// Holds the schema as static C++ data and turns it into SQLAlchemy classes when the module is
// imported. orm_body makes the declarative base and OrmBase, then walks schema() in order;
// make_table builds each class from column() and relation() and the result is set on the module
// under its class name. Base classes are looked up on the module at once, so a base must come
// earlier in the list, while relationship targets are looked up later and may come in any order.
// Indexes are attached last because they need the finished tables. Records then store themselves
// through save, which picks between merging and adding by the record's id.
constexpr const char *module_name = "vonta_shared.orm";

// ------------------------------------------------------ the description

enum class Type { text, integer, real, boolean, datetime, json, pickle, key };

// Bits that column() tests one by one with &, so they can be combined. The enum is unscoped so
// that a value converts to the unsigned Col::flags without a cast.
enum Flag : unsigned {
    none = 0,
    not_null = 1,
    // Used by the two perf tables that derive from a journal class: their foreign key to the
    // journal row is also their primary key, which gives joined-table inheritance with at most one
    // perf row per journal row.
    primary = 2,
    // One edge of a foreign-key cycle ("model" <-> the two run tables): added
    // after the tables and dropped before them, under the name PostgreSQL
    // gives an unnamed key, so a schema first built without names drops too.
    cyclic = 4,
};

// The string_views point at the literals in the table list, which live as long as the program. A
// view of a temporary string would dangle, since schema() keeps these objects for good.
struct Col {
    std::string_view name;
    Type type;
    int length = 0;               // text: 0 = no declared length
    std::string_view target = {}; // key: "table.id"
    unsigned flags = none;
};

// The column makers the table list below is written in.
constexpr Col text(std::string_view n, int len = 0, unsigned f = none) { return {n, Type::text, len, {}, f}; }
constexpr Col integer(std::string_view n) { return {n, Type::integer}; }
constexpr Col real(std::string_view n) { return {n, Type::real}; }
constexpr Col boolean(std::string_view n) { return {n, Type::boolean}; }
constexpr Col datetime(std::string_view n) { return {n, Type::datetime}; }
constexpr Col json(std::string_view n) { return {n, Type::json}; }
constexpr Col pickled(std::string_view n) { return {n, Type::pickle}; }
// The 0 fills the length slot, because the fields are set by position. key("model_id", "model.id",
// cyclic) becomes name "model_id", type key, length 0, target "model.id", flags 4.
constexpr Col key(std::string_view n, std::string_view target, unsigned f = none) {
    return {n, Type::key, 0, target, f};
}

// The target is a class name here, unlike Col::target, which holds a table and column name.
struct Rel {
    std::string_view name;    // its column is name + "_id"
    std::string_view target;  // class name
    // Model has six keys to "dataset", and "model" and "feature_selection" point at each other.
    // SQLAlchemy refuses to guess a join when several keys fit, so such relationships must state
    // theirs.
    bool explicit_join = false;  // where two tables are tied by more than one key
    // When two new rows refer to each other, neither can be inserted first with its key filled in.
    // SQLAlchemy then writes this side's key with a separate UPDATE; setting it on Model's side
    // alone is enough to break the cycle.
    bool post_update = false;    // one side of a cycle: written in a second step
};

struct TableDef {
    std::string_view cls;
    std::string_view table;
    // Looked up on the module while the class is being built, so the named class must stand
    // earlier in the list. A class with a mapped base keeps its own table and is joined to the
    // base's.
    std::string_view base;  // "" = OrmBase
    // False does not always mean the record has no stamps: the perf classes derived from a journal
    // inherit those attributes from it.
    bool stamped;           // ends with created/updated
    std::vector<Col> cols;
    std::vector<Rel> rels;
};

// Built on the first call and shared by reference afterwards. Columns are created in the order
// listed, which is the order they take in the table. Changing an entry does not alter a table that
// already exists in a database, as SQLAlchemy's create_all only creates missing tables.
const std::vector<TableDef> &schema() {
    static const std::vector<TableDef> tables{
        {"Benchmark", "benchmark", "", true,
         {text("name", 50), text("description", 255), text("version", 50), datetime("start"), datetime("end"),
          real("seconds"), text("total_benchmarks")},
         {}},
        {"Blob", "blob", "", false,
         {pickled("data"), datetime("expires"), text("content_type"), text("filename"), text("extension"),
          text("uri"), integer("rows"), integer("cols"), json("column_names")},
         {}},
        {"Dataset", "dataset", "", true,
         {boolean("validated"), boolean("conditioned"), text("title", 50), text("description", 255),
          text("path", 255), text("parent_id", 25), text("dataset_store", 50), datetime("retain_local_data_until")},
         {}},
        {"Disparity", "disparity", "", true,
         {text("disparity_type"), pickled("summary_table"), json("protected_groups"), json("reference_groups"),
          json("group_categories"), real("air_threshold"), real("percent_difference_threshold"),
          integer("max_for_fishers"), pickled("summary_table_hstacked"), real("fdr_threshold"), real("smd_threshold"),
          real("residual_smd_threshold"), text("smd_denominator", 50), text("residual_smd_denominator", 50),
          boolean("lower_score_favorable"), real("odds_ratio_threshold"), boolean("shift_zeros"),
          real("p_value_threshold"), real("difference_threshold"), real("ratio_threshold"),
          text("shortfall_method", 50)},
         {}},
        {"Explanation", "explanation", "", true, {text("link")}, {}},
        {"FeatureSelection", "feature_selection", "", true,
         {key("model_id", "model.id", cyclic), real("training_subsampling"), real("quality_subsampling"),
          real("disparity_subsampling"), integer("minimum_features"), integer("maximum_features"),
          integer("initial_epoch_size"), integer("epoch_size"), integer("n_epochs"), real("combination_rate"),
          real("combination_degree"), boolean("keep_estimators"), boolean("parallel_build"), datetime("stop_time"),
          text("state"), pickled("baselines"), integer("job_percent"), datetime("job_start"), datetime("job_end"),
          integer("epoch"), pickled("_zemoizer"), pickled("_memoizer"), pickled("_gene_pool"),
          pickled("_objective_pool"), pickled("_ext_props")},
         {{"model", "Model", true}}},
        {"HyperparameterTuning", "hyperparameter_tuning", "", true,
         {key("model_id", "model.id", cyclic), real("training_subsampling"), real("quality_subsampling"),
          real("disparity_subsampling"), integer("n_explorations"), integer("n_evaluations"), datetime("stop_time"),
          text("state"), json("baselines"), integer("job_percent"), datetime("job_start"), datetime("job_end"),
          integer("epoch"), json("_bounds"), pickled("_queue"), json("_memoizer"), pickled("_ext_props")},
         {{"model", "Model", true}}},
        {"Log", "log", "", true,
         {datetime("datetime"), text("text"), integer("log_level"), text("vonta_id", 25), boolean("for_display"),
          text("group", 25), text("mimetype", 25)},
         {}},
        {"Model", "model", "", true,
         {text("alias", 50), text("model_type", 50), key("training_data_id", "dataset.id"),
          key("quality_data_id", "dataset.id"), key("disparity_data_id", "dataset.id"),
          key("early_stopping_data_id", "dataset.id"), key("explained_data_id", "dataset.id"),
          key("reference_data_id", "dataset.id"), text("label", 50), integer("random_state"), text("id_column", 50),
          text("sample_weight", 50), text("intercept", 50), pickled("custom_quality_fx"), text("outcome_method", 50),
          real("outcome_cutoff"), boolean("lower_score_favorable"), pickled("custom_outcome_fx"),
          pickled("custom_transformed_score_fx"), text("quality_metric", 50), json("protected_groups"),
          json("reference_groups"), json("group_categories"), text("disparity_calculation", 50),
          real("air_threshold"), real("percent_difference_threshold"), integer("max_for_fishers"),
          real("smd_threshold"), text("smd_denominator", 50), text("shortfall_method", 50),
          text("prediction_column", 50), real("quality"), key("disparity_id", "disparity.id"),
          key("explanation_id", "explanation.id"), real("vonta_quality"), real("vonta_disparity"),
          text("model_state", 50), datetime("build_start"), integer("build_percent"), datetime("build_end"),
          pickled("output_estimator"), pickled("custom_estimator"), text("title", 50), text("description", 255),
          text("parent_id", 25), key("feature_selection_id", "feature_selection.id", cyclic),
          key("hyperparameter_tuning_id", "hyperparameter_tuning.id", cyclic), integer("model_no"), integer("epoch"),
          text("group", 25), boolean("keep_data"), boolean("keep_custom_estimator"), boolean("keep_output_estimator"),
          pickled("_ext_props")},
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
        {"User", "user", "", true,
         {text("username", 50), text("email", 50), text("full_name", 50), boolean("disabled")},
         {}},
        {"BenchmarkTestResult", "benchmark_test_result", "", true,
         {key("benchmark_id", "benchmark.id"), text("name", 50), text("description", 255), text("version", 50),
          datetime("start"), datetime("end"), real("seconds"), real("mib"), text("stdout", 2000),
          text("stderr", 2000)},
         {{"benchmark", "Benchmark"}}},
        {"Feature", "feature", "", true,
         {key("model_id", "model.id"), text("name", 50), text("category", 50), text("description", 255),
          integer("monotonicity"), text("aggregation", 50)},
         {{"model", "Model"}}},
        {"FeatureSelectionJournal", "feature_selection_journal", "", true,
         {key("feature_selection_id", "feature_selection.id"), integer("seq"), datetime("timestamp"),
          integer("cumulative_models_built"), integer("minimum_features"), integer("maximum_features"),
          pickled("training_subsampling"), pickled("quality_subsampling"), pickled("disparity_subsampling"),
          integer("initial_epoch_size"), integer("epoch_size"), integer("n_epochs"), real("combination_degree"),
          real("combination_rate"), datetime("stop_time"), text("state", 50)},
         {{"feature_selection", "FeatureSelection"}}},
        {"FeatureSelectionJournalPerf", "feature_selection_journal_perf", "FeatureSelectionJournal", false,
         {key("feature_selection_journal_id", "feature_selection_journal.id", primary), integer("epoch_no"),
          real("evaluate"), integer("evaluate_bytes"), real("survivors"), integer("survivors_bytes"), real("journal"),
          integer("journal_bytes"), real("proliferate"), integer("proliferate_bytes"), real("display"),
          integer("display_bytes"), real("merge"), integer("merge_bytes"), real("write"), integer("write_bytes"),
          real("total"), integer("total_bytes"), real("memory_total_gb"), real("memory_available_gb"),
          real("memory_used_percent"), real("memory_used_gb"), real("memory_free_gb")},
         {}},
        {"Hyperparameter", "hyperparameter", "", true,
         {key("model_id", "model.id"), text("name", 50, not_null), pickled("value"), text("group", 50),
          boolean("is_factory"), boolean("tunable"), real("lower_bound"), real("upper_bound"), integer("step"),
          pickled("possible_values")},
         {{"model", "Model"}}},
        {"HyperparameterTuningEvaluationPerf", "hyperparameter_tuning_evaluation_perf", "", false,
         {key("hyperparameter_tuning_id", "hyperparameter_tuning.id"), integer("epoch_no"), real("proliferate"),
          real("evaluate"), real("merge"), real("write"), real("total")},
         {{"hyperparameter_tuning", "HyperparameterTuning"}}},
        {"HyperparameterTuningJournal", "hyperparameter_tuning_journal", "", true,
         {key("hyperparameter_tuning_id", "hyperparameter_tuning.id"), integer("seq"), datetime("timestamp"),
          integer("cumulative_models_built"), real("training_subsampling"), real("quality_subsampling"),
          real("disparity_subsampling"), datetime("stop_time"), text("state", 50)},
         {{"hyperparameter_tuning", "HyperparameterTuning"}}},
        {"HyperparameterTuningJournalPerf", "hyperparameter_tuning_journal_perf", "HyperparameterTuningJournal", false,
         {key("hyperparameter_tuning_journal_id", "hyperparameter_tuning_journal.id", primary), integer("epoch_no"),
          real("clone"), real("build_alternative"), real("shortfall"), real("persist_alternative"), real("memoize"),
          real("merge"), real("write"), real("total")},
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
    // The table's name, not the class name: orm_body uses it as a key into the metadata, and an
    // unknown name raises an error during import.
    std::string_view table;
    std::string_view name;
    // Order matters. With "vonta_id" before "datetime" the index finds one record's entries and
    // yields them already sorted by time; the other way round it could not narrow the search to
    // one record directly.
    std::vector<std::string_view> columns;
};

// The second index is not covered by the first: that one is sorted by vonta_id before time, so it
// cannot give the whole log in time order.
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
    // Each with_variant call returns a new type instead of changing its argument, so the calls are
    // chained; dropping one would leave that dialect with the plain type.
    return type.attr("with_variant")(there, "mysql").attr("with_variant")(there, "mariadb");
}

// Maps a Type to a SQLAlchemy type object. Foreign keys have no type here, and column() handles
// them before it would call this.
py::object column_type(const Col &c) {
    auto sa = [](const char *name) { return import_attr("sqlalchemy", name); };
    // These types are built whatever database is in use, which needs no MySQL driver. SQLAlchemy
    // picks the variant when it compiles a statement for a dialect.
    auto mysql = [](const char *name) { return import_attr("sqlalchemy.dialects.mysql", name); };
    switch (c.type) {
    // text("name", 50) gives String(50) everywhere. text("link") has length 0 and gives a String
    // without length, replaced by LONGTEXT on MySQL and MariaDB.
    case Type::text: return c.length ? sa("String")(c.length) : on_mysql(sa("String")(), mysql("LONGTEXT")());
    case Type::integer: return sa("Integer")();
    // MySQL's DOUBLE returns Decimal objects by default; asdecimal=False keeps the values Python
    // floats, as Float gives on other databases.
    case Type::real: return on_mysql(sa("Float")(), mysql("DOUBLE")(py::arg("asdecimal") = false));
    case Type::boolean: return sa("Boolean")();
    // Six fractional digits are exactly the microseconds a Python datetime holds.
    case Type::datetime: return on_mysql(sa("DateTime")(), mysql("DATETIME")(py::arg("fsp") = 6));
    case Type::json: return sa("JSON")();
    // The variant goes on the binary type inside PickleType. Put on PickleType itself, it would
    // replace the pickling with a bare LONGBLOB on MySQL, and arbitrary objects could no longer be
    // stored.
    case Type::pickle: return sa("PickleType")(py::arg("impl") = on_mysql(sa("LargeBinary")(), mysql("LONGBLOB")()));
    case Type::key: break;
    }
    return py::none();
}

// Makes the Column without a name: the declarative mapping names it after the class attribute that
// make_table stores it under. The table argument serves only to name the constraint of a cyclic
// key.
py::object column(const Col &c, const std::string &table) {
    // Only flags that are set are passed on, so an unflagged column keeps SQLAlchemy's default and
    // accepts null.
    py::dict kw;
    if (c.flags & not_null) kw["nullable"] = false;
    if (c.flags & primary) kw["primary_key"] = true;
    if (c.type != Type::key) return import_attr("sqlalchemy", "Column")(column_type(c), **kw);
    py::dict fk;
    if (c.flags & cyclic) {
        fk["use_alter"] = true;
        // Dropping a constraint with ALTER needs its name. For table "model" and column
        // "feature_selection_id" this gives "model_feature_selection_id_fkey".
        fk["name"] = table + "_" + std::string(c.name) + "_fkey";
    }
    // The target is passed as text and resolved later by table name, so "feature_selection" can
    // refer to "model" before that table exists.
    py::object key = import_attr("sqlalchemy", "ForeignKey")(std::string(c.target), **fk);
    // The key stands where the type would go. Once the target resolves, the column takes its type,
    // so disparity_id becomes String(25) like the id it points at.
    return import_attr("sqlalchemy", "Column")(key, **kw);
}

// The relationship's target and join condition are resolved when the mappers
// are configured, after every class exists ("feature_selection" refers to
// "model", declared later).
py::object relation(const Rel &r, const std::string &cls, py::module_ m) {
    // Owning copies, because the callbacks below run long after this call and need a
    // null-terminated name.
    std::string target(r.target);
    py::dict kw;
    if (r.explicit_join) {
        std::string column = std::string(r.name) + "_id";
        // Everything is captured by value, as a reference to these locals would be dead by the
        // time SQLAlchemy calls back. For Model's "training_data" the condition compares
        // Model.training_data_id with Dataset.id.
        kw["primaryjoin"] = py::cpp_function([m, cls, target, column]() {
            return native::eq(m.attr(cls.c_str()).attr(column.c_str()), m.attr(target.c_str()).attr("id"));
        });
    }
    if (r.post_update) kw["post_update"] = true;
    // Finds the class as a module attribute, so each class must be set on the module under exactly
    // its TableDef name. Configuring the mappers before orm_body has set them all would fail here.
    auto resolve = py::cpp_function([m, target]() { return m.attr(target.c_str()); });
    return import_attr("sqlalchemy.orm", "relationship")(resolve, **kw);
}

// ------------------------------------------------------------ OrmBase

py::object save(Args &a) {
    // The positions follow the parameter list given to def() in make_orm_base.
    py::object self = a[0], session = a[1];
    py::object id = self.attr("id");
    // Tests Python truthiness, so None and an empty text both count as no id. Any other id leads
    // to a merge, even if no row with it has been stored yet; an id chosen by the caller is
    // therefore kept.
    if (py::bool_(id)) {
        vonta::save_through(session, self, vonta::SaveKind::merge);
    } else {
        // An empty text is no id: the row gets a new one, as for none,
        // instead of the key "" that a second such save would collide with.
        if (!id.is_none()) py::setattr(self, "id", py::none());
        // With id None, the column's default supplies one when the row is inserted, so the id is
        // not known before then.
        vonta::save_through(session, self, vonta::SaveKind::add);
    }
    return py::none();
}

// Uses the column name both as dict key and as attribute name, which works because make_table
// stores each column under its own name. Values are not copied: changing a mutable one in the dict
// changes the record's. Reading an attribute that the session has expired loads it from the
// database, and fails if the record is no longer attached to a session.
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
    // Serves only as the annotation of save's session parameter.
    py::object session_t = import_attr("sqlalchemy.orm", "Session");
    py::object Column = import_attr("sqlalchemy", "Column");
    auto string = [](int n) { return import_attr("sqlalchemy", "String")(n); };
    // __abstract__ keeps OrmBase from getting a table; its columns are copied into the tables of
    // its direct subclasses. The id default is the function get_new_id itself, called for each
    // insert; passing its result would give every row the same id. The width 25 matches parent_id
    // and vonta_id, which are declared as plain texts and not as foreign keys.
    native::Members fields{
        {"__abstract__", py::bool_(true)},
        {"id", Column(string(25), py::arg("primary_key") = true, py::arg("default") = utilities.attr("get_new_id"))},
        {"__user__", Column(string(50))},
        {"__node__", Column(string(50))},
        {"__version__", Column(string(50))},
    };
    // The declarative base must be the parent here, since its metaclass is what maps the
    // subclasses built later.
    native::Class cls({"OrmBase", "", module_name, "", {base}});
    cls.fields(fields)
        .def("save", {param("self"), param("session", session_t)}, py::none(), save,
             "Store the record through `session` and commit.")
        .def("as_dict", {param("self")}, vonta::builtin("dict"), as_dict,
             "The values of the record's own table's columns, by column name.");
    return cls.build();
}

// Collects the attributes a hand-written declarative class would have and creates the class in one
// go, because SQLAlchemy reads them while the class is being created.
py::object make_table(const TableDef &t, py::module_ &m) {
    std::string cls(t.cls), table(t.table);
    native::Members fields{{"__tablename__", py::str(table)}};
    // Attribute name and column name are the same by construction; as_dict relies on it.
    auto add = [&](const Col &c) { fields.emplace_back(std::string(c.name), column(c, table)); };
    for (const Col &c : t.cols) add(c);
    // These two are plain nullable columns with no default of their own, so the schema itself does
    // not fill them in.
    if (t.stamped)
        for (const Col &c : {datetime("created"), datetime("updated")}) add(c);
    for (const Rel &r : t.rels) fields.emplace_back(std::string(r.name), relation(r, cls, m));
    // The temporary string lives until the end of this statement. Assigning to py::object does the
    // lookup right here, where auto would keep a lazy accessor with a pointer to freed memory.
    py::object base = m.attr(t.base.empty() ? "OrmBase" : std::string(t.base).c_str());
    // Creating the class also enters its table in Base's metadata, where orm_body looks it up for
    // the indexes.
    return native::new_class({cls, "", module_name, "", {base}}, fields);
}

// The order of steps matters: Utilities before OrmBase, whose id default comes from it; OrmBase
// before the tables, which derive from it; the tables before their indexes.
void orm_body(py::module_ &m) {
    m.attr("Utilities") = import_attr("vonta_shared._utilities", "Utilities");
    // Makes these names importable from this module too; the builders above fetch what they need
    // from sqlalchemy directly.
    for (const char *name : {"JSON", "Boolean", "Column", "DateTime", "Float", "ForeignKey", "Index", "Integer",
                             "PickleType", "String"})
        m.attr(name) = import_attr("sqlalchemy", name);
    for (const char *name : {"declarative_base", "Session", "relationship"})
        m.attr(name) = import_attr("sqlalchemy.orm", name);
    // Each call gives a base with its own registry and metadata, so one base must serve every
    // table for keys and relationships to find each other.
    py::object base = import_attr("sqlalchemy.orm", "declarative_base")();
    m.attr("Base") = base;
    m.attr("metadata") = base.attr("metadata");
    m.attr("OrmBase") = make_orm_base(base, m.attr("Utilities"));
    // Each class is set on the module before the next is built, which is how
    // FeatureSelectionJournalPerf finds FeatureSelectionJournal as its base.
    for (const TableDef &t : schema()) m.attr(std::string(t.cls).c_str()) = make_table(t, m);
    // An Index given a table's columns joins that table.
    py::object tables = m.attr("metadata").attr("tables");
    for (const IndexDef &ix : indexes()) {
        // "c" is the table's column collection, so a misspelled column name raises an error at
        // import and not at the first query.
        py::object columns = tables[py::str(std::string(ix.table))].attr("c");
        py::list args;
        args.append(py::str(std::string(ix.name)));
        for (std::string_view c : ix.columns) args.append(columns[py::str(std::string(c))]);
        // Called for its effect, so the result is dropped: the table keeps the index. The first
        // entry makes Index("ix_log_vonta_id_datetime", vonta_id column, datetime column).
        import_attr("sqlalchemy", "Index")(*args);
    }
}

// Runs when the shared object is loaded and only records the name and function pointer. No Python
// code runs until the module is imported and the loader calls orm_body.
vonta::Submodule orm_module{module_name, &orm_body};

}  // namespace
