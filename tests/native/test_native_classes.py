"""Classes built through their base's metaclass, as lagom, pickle, dill, attrs, pydantic and
SQLModel see them."""
import inspect
import pickle
import typing

import pytest


def test_lagom_builds_a_class_whose_init_is_native(testmod):
    import lagom

    container = lagom.Container()
    car = container[testmod.Car]
    assert isinstance(car, testmod.Car) and isinstance(car.engine, testmod.Engine)
    assert typing.get_type_hints(testmod.Car.__init__) == {"engine": testmod.Engine, "return": type(None)}
    assert str(inspect.signature(testmod.Car)) == "(engine: native_testmod.Engine) -> None"
    assert testmod.Engine.__doc__ == "Makes cars go."


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), ("dill", "dill")])
def test_native_built_classes_pickle_by_reference(testmod, dumps, loads):
    if dumps == "dill":
        import dill

        dumps, loads = dill.dumps, dill.loads
    point = testmod.Point(3, y=4)
    assert (testmod.Point.__module__, testmod.Point.__qualname__, testmod.Point.dimensions) == (
        "native_testmod", "Point", 2)
    assert loads(dumps(point)) == point
    assert loads(dumps(testmod.Point)) is testmod.Point
    assert testmod.Point.Inner.__qualname__ == "Point.Inner"
    assert loads(dumps(testmod.Point.Inner())) == testmod.Point.Inner()


def test_attrs_sees_fields_in_declaration_order(testmod):
    import attr

    pair_class = testmod.make_attrs_class()
    assert [f.name for f in attr.fields(pair_class)] == ["zeta", "alpha"]
    pair = pair_class(10)
    assert (pair.zeta, pair.alpha, pair.total()) == (10, 1, 11)
    assert repr(pair) == "Pair(zeta=10, alpha=1)"


def test_pydantic_model_keeps_methods_out_of_its_fields(testmod):
    import pydantic

    box_class = testmod.make_pydantic_model()
    assert list(box_class.__fields__) == ["name", "size"]
    assert box_class(name="b").label() == "b:3"
    assert box_class.__doc__ == "A box." and box_class.__module__ == "native_testmod"
    with pytest.raises(pydantic.ValidationError):
        box_class(name="b", size="large")


def test_metaclass_keywords_reach_the_metaclass(testmod, tmp_path):
    import sqlmodel

    hero_class = testmod.make_table("NativeHero")
    engine = sqlmodel.create_engine(f"sqlite:///{tmp_path / 'heroes.db'}")
    try:
        sqlmodel.SQLModel.metadata.create_all(engine, tables=[hero_class.__table__])
        with sqlmodel.Session(engine) as session:
            session.add(hero_class(name="Ada"))
            session.commit()
        with sqlmodel.Session(engine) as session:
            assert [(h.id, h.name) for h in session.exec(sqlmodel.select(hero_class))] == [(1, "Ada")]
    finally:
        engine.dispose()
