//! The geometric types against a real server, value by value, with the text forms of
//! PostgreSQL's documentation: points, lines, segments, boxes (their corners sorted by the
//! server), open and closed paths, polygons and circles, and the server's refusals (a line
//! whose A and B are both 0, a circle of negative radius, a path without points).

mod checks;

use checks::{case, check, check_refused, check_writes};
use tarvel_server_tests::Server;
use tarvel_types::{Circle, Line, LineSegment, Path, PgBox, Point, Polygon, Type};

fn p(x: f64, y: f64) -> Point {
    Point { x, y }
}

#[test]
fn geometric_values_match_the_server_value_by_value() {
    let Some(server) = Server::connect("geometry") else {
        return;
    };
    check(
        &server,
        "points",
        "point",
        &Type::POINT,
        &[
            case("'(1.5,-2)'", p(1.5, -2.0), "(1.5,-2)"),
            case("'0.1, 1e300'", p(0.1, 1e300), "(0.1,1e+300)"),
            case("'(-0,5e-324)'", p(-0.0, 5e-324), "(-0,5e-324)"),
        ],
        true,
    );
    check(
        &server,
        "lines",
        "line",
        &Type::LINE,
        &[
            case(
                "'{1,-1,0}'",
                Line {
                    a: 1.0,
                    b: -1.0,
                    c: 0.0,
                },
                "{1,-1,0}",
            ),
            // Given by two points, as the server stores it: y = 2x + 1.
            case(
                "'[(0,1),(1,3)]'",
                Line {
                    a: 2.0,
                    b: -1.0,
                    c: 1.0,
                },
                "{2,-1,1}",
            ),
        ],
        true,
    );
    check(
        &server,
        "lsegs",
        "lseg",
        &Type::LSEG,
        &[case(
            "'[(0,0),(3,4)]'",
            LineSegment {
                start: p(0.0, 0.0),
                end: p(3.0, 4.0),
            },
            "[(0,0),(3,4)]",
        )],
        true,
    );
    check(
        &server,
        "boxes",
        "box",
        &Type::BOX,
        &[
            case(
                "'(2,3),(0,-1)'",
                PgBox {
                    high: p(2.0, 3.0),
                    low: p(0.0, -1.0),
                },
                "(2,3),(0,-1)",
            ),
            case(
                "'(0,3),(2,-1)'",
                PgBox {
                    high: p(2.0, 3.0),
                    low: p(0.0, -1.0),
                },
                "(2,3),(0,-1)",
            ),
        ],
        true,
    );
    // Corners the other way round: the server sorts them.
    check_writes(
        &server,
        "boxes",
        &Type::BOX,
        &[(
            PgBox {
                high: p(0.0, -1.0),
                low: p(2.0, 3.0),
            },
            "(2,3),(0,-1)",
            PgBox {
                high: p(2.0, 3.0),
                low: p(0.0, -1.0),
            },
        )],
    );
    let tri = vec![p(0.0, 0.0), p(1.0, 1.0), p(2.0, 0.0)];
    check(
        &server,
        "paths",
        "path",
        &Type::PATH,
        &[
            case(
                "'[(0,0),(1,1),(2,0)]'",
                Path {
                    closed: false,
                    points: tri.clone(),
                },
                "[(0,0),(1,1),(2,0)]",
            ),
            case(
                "'((0,0),(1,1),(2,0))'",
                Path {
                    closed: true,
                    points: tri.clone(),
                },
                "((0,0),(1,1),(2,0))",
            ),
            case(
                "'[(7,8)]'",
                Path {
                    closed: false,
                    points: vec![p(7.0, 8.0)],
                },
                "[(7,8)]",
            ),
        ],
        true,
    );
    check(
        &server,
        "polygons",
        "polygon",
        &Type::POLYGON,
        &[
            case(
                "'((0,0),(1,1),(2,0))'",
                Polygon {
                    points: tri.clone(),
                },
                "((0,0),(1,1),(2,0))",
            ),
            case(
                "'(5,6)'",
                Polygon {
                    points: vec![p(5.0, 6.0)],
                },
                "((5,6))",
            ),
        ],
        true,
    );
    check(
        &server,
        "circles",
        "circle",
        &Type::CIRCLE,
        &[
            case(
                "'<(1,2),3>'",
                Circle {
                    center: p(1.0, 2.0),
                    radius: 3.0,
                },
                "<(1,2),3>",
            ),
            case(
                "'((0,0),0)'",
                Circle {
                    center: p(0.0, 0.0),
                    radius: 0.0,
                },
                "<(0,0),0>",
            ),
        ],
        true,
    );

    check_refused(
        &server,
        "lines",
        &Type::LINE,
        &Line {
            a: 0.0,
            b: 0.0,
            c: 1.0,
        },
        "invalid line specification: A and B cannot both be zero",
    );
    check_refused(
        &server,
        "circles",
        &Type::CIRCLE,
        &Circle {
            center: p(0.0, 0.0),
            radius: -1.0,
        },
        r#"invalid radius in external "circle" value"#,
    );
    check_refused(
        &server,
        "paths",
        &Type::PATH,
        &Path {
            closed: false,
            points: vec![],
        },
        r#"invalid number of points in external "path" value"#,
    );
}

#[test]
fn geo_types_match_the_server() {
    use geo_types::{coord, line_string, Rect};
    let Some(server) = Server::connect("geometry_geo") else {
        return;
    };
    check(
        &server,
        "points",
        "point",
        &Type::POINT,
        &[case(
            "'(1.5,-2)'",
            geo_types::Point::new(1.5, -2.0),
            "(1.5,-2)",
        )],
        true,
    );
    check(
        &server,
        "boxes",
        "box",
        &Type::BOX,
        &[case(
            "'(2,3),(0,-1)'",
            Rect::new(coord! { x: 0.0, y: -1.0 }, coord! { x: 2.0, y: 3.0 }),
            "(2,3),(0,-1)",
        )],
        true,
    );
    check(
        &server,
        "lsegs",
        "lseg",
        &Type::LSEG,
        &[case(
            "'[(0,0),(3,4)]'",
            geo_types::Line::new(coord! { x: 0.0, y: 0.0 }, coord! { x: 3.0, y: 4.0 }),
            "[(0,0),(3,4)]",
        )],
        true,
    );
    check(
        &server,
        "paths",
        "path",
        &Type::PATH,
        &[case(
            "'[(0,0),(1,1),(2,0)]'",
            line_string![(x: 0.0, y: 0.0), (x: 1.0, y: 1.0), (x: 2.0, y: 0.0)],
            "[(0,0),(1,1),(2,0)]",
        )],
        true,
    );
    let triangle = geo_types::Polygon::new(
        line_string![(x: 0.0, y: 0.0), (x: 1.0, y: 1.0), (x: 2.0, y: 0.0)],
        vec![],
    );
    check(
        &server,
        "polygons",
        "polygon",
        &Type::POLYGON,
        &[case(
            "'((0,0),(1,1),(2,0))'",
            triangle,
            "((0,0),(1,1),(2,0))",
        )],
        true,
    );
}
