// The pgx v5 contender of the client benchmark: one workload per run, connection settings from
// the PG* environment variables, one JSON line with the timed section's wall and CPU time.
//
//	pgx-bench WORKLOAD N REPS
package main

import (
	"context"
	"fmt"
	"os"
	"strconv"
	"syscall"
	"time"

	"github.com/jackc/pgx/v5"
)

const pointSQL = "SELECT n, name FROM point WHERE id = $1"
const fetchSQL = "SELECT id, t, m, c, arr FROM rows5 LIMIT $1"
const insertSQL = "INSERT INTO ins (id, t, m, c, arr) VALUES ($1, $2, $3, $4, $5)"

var moods = []string{"happy", "sad", "ok"}

// Pair is the composite `pair (x int4, label text)`, scanned and encoded field by field.
type Pair struct {
	X     int32
	Label string
}

func (p *Pair) ScanNull() error { return fmt.Errorf("pair is NULL") }
func (p *Pair) ScanIndex(i int) any {
	if i == 0 {
		return &p.X
	}
	return &p.Label
}
func (p Pair) IsNull() bool { return false }
func (p Pair) Index(i int) any {
	if i == 0 {
		return p.X
	}
	return p.Label
}

type row5 struct {
	ID  int32
	T   string
	M   string
	C   Pair
	Arr []int32
}

func pointID(i int) int32 { return int32(1 + (i*7919)%10000) }

func genRow(i int) row5 {
	return row5{
		ID:  int32(i),
		T:   "name-" + strconv.Itoa(i),
		M:   moods[i%3],
		C:   Pair{X: int32(i), Label: "l" + strconv.Itoa(i%100)},
		Arr: []int32{int32(i), int32(i + 1), int32(i + 2)},
	}
}

func cpuNow() time.Duration {
	var ru syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &ru); err != nil {
		panic(err)
	}
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano())
}

type timer struct {
	wall time.Time
	cpu  time.Duration
}

func start() timer { return timer{time.Now(), cpuNow()} }

func (t timer) report(variant, workload string, ops int, check int64) {
	wall := time.Since(t.wall)
	cpu := cpuNow() - t.cpu
	fmt.Printf("{\"contender\":\"pgx%s\",\"workload\":\"%s\",\"ops\":%d,\"wall_s\":%.9f,\"cpu_s\":%.9f,\"check\":%d}\n",
		variant, workload, ops, wall.Seconds(), cpu.Seconds(), check)
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "pgx-bench:", err)
		os.Exit(1)
	}
}

func moodIndex(m string) int64 {
	for i, s := range moods {
		if s == m {
			return int64(i)
		}
	}
	return 99
}

func rowCheck(r *row5) int64 {
	s := int64(r.ID) + int64(len(r.T)) + moodIndex(r.M) + int64(r.C.X) + int64(len(r.C.Label))
	for _, v := range r.Arr {
		s += int64(v)
	}
	return s
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: pgx-bench WORKLOAD N [REPS]")
		os.Exit(2)
	}
	workload := os.Args[1]
	n, err := strconv.Atoi(os.Args[2])
	must(err)
	reps := 1
	if len(os.Args) > 3 {
		reps, err = strconv.Atoi(os.Args[3])
		must(err)
	}
	ctx := context.Background()
	conn, err := pgx.Connect(ctx, "")
	must(err)
	defer conn.Close(ctx)
	// The enum and the composite are registered the documented way, so that both travel in binary.
	types, err := conn.LoadTypes(ctx, []string{"mood", "pair"})
	must(err)
	conn.TypeMap().RegisterTypes(types)

	switch workload {
	case "select":
		var v int32
		var name string
		for i := 0; i < 200; i++ {
			must(conn.QueryRow(ctx, pointSQL, pointID(i)).Scan(&v, &name))
		}
		t := start()
		var check int64
		for i := 0; i < n; i++ {
			must(conn.QueryRow(ctx, pointSQL, pointID(i)).Scan(&v, &name))
			check += int64(v)
		}
		t.report("", workload, n, check)
	case "fetch":
		fetch := func(limit int) []row5 {
			rows, err := conn.Query(ctx, fetchSQL, limit)
			must(err)
			out := make([]row5, 0, limit)
			for rows.Next() {
				var r row5
				must(rows.Scan(&r.ID, &r.T, &r.M, &r.C, &r.Arr))
				out = append(out, r)
			}
			must(rows.Err())
			return out
		}
		fetch(1000)
		t := start()
		var last []row5
		for k := 0; k < reps; k++ {
			last = fetch(n)
		}
		var check int64
		wall := time.Since(t.wall)
		cpu := cpuNow() - t.cpu
		for i := range last {
			check += rowCheck(&last[i])
		}
		fmt.Printf("{\"contender\":\"pgx\",\"workload\":\"%s\",\"ops\":%d,\"wall_s\":%.9f,\"cpu_s\":%.9f,\"check\":%d}\n",
			workload, n*reps, wall.Seconds(), cpu.Seconds(), check)
	case "stream":
		// Rows as they arrive: each scanned into the same row and none collected.
		t := start()
		var check int64
		for k := 0; k < reps; k++ {
			rows, err := conn.Query(ctx, fetchSQL, n)
			must(err)
			var r row5
			for rows.Next() {
				must(rows.Scan(&r.ID, &r.T, &r.M, &r.C, &r.Arr))
				check += rowCheck(&r)
			}
			must(rows.Err())
		}
		t.report("", workload, n*reps, check)
	case "insert-batch", "insert-copy":
		rows := make([]row5, n)
		for i := range rows {
			rows[i] = genRow(i + 1)
		}
		_, err := conn.Exec(ctx, "TRUNCATE ins")
		must(err)
		variant := ""
		t := start()
		tx, err := conn.Begin(ctx)
		must(err)
		if workload == "insert-batch" {
			variant = "-batch"
			batch := &pgx.Batch{}
			for i := range rows {
				r := &rows[i]
				batch.Queue(insertSQL, r.ID, r.T, r.M, r.C, r.Arr)
			}
			must(tx.SendBatch(ctx, batch).Close())
		} else {
			variant = "-copy"
			src := pgx.CopyFromSlice(len(rows), func(i int) ([]any, error) {
				r := &rows[i]
				return []any{r.ID, r.T, r.M, r.C, r.Arr}, nil
			})
			_, err := tx.CopyFrom(ctx, pgx.Identifier{"ins"}, []string{"id", "t", "m", "c", "arr"}, src)
			must(err)
		}
		must(tx.Commit(ctx))
		wall := time.Since(t.wall)
		cpu := cpuNow() - t.cpu
		var count, sum int64
		must(conn.QueryRow(ctx, "SELECT count(*), coalesce(sum(id), 0) FROM ins").Scan(&count, &sum))
		fmt.Printf("{\"contender\":\"pgx%s\",\"workload\":\"insert\",\"ops\":%d,\"wall_s\":%.9f,\"cpu_s\":%.9f,\"check\":%d}\n",
			variant, n, wall.Seconds(), cpu.Seconds(), count*1000000007+sum)
	case "seq100", "pipe100":
		var v int32
		var name string
		round := func(r int) int64 {
			var check int64
			if workload == "seq100" {
				for j := 0; j < 100; j++ {
					must(conn.QueryRow(ctx, pointSQL, pointID(r*100+j)).Scan(&v, &name))
					check += int64(v)
				}
				return check
			}
			batch := &pgx.Batch{}
			for j := 0; j < 100; j++ {
				batch.Queue(pointSQL, pointID(r*100+j))
			}
			results := conn.SendBatch(ctx, batch)
			for j := 0; j < 100; j++ {
				must(results.QueryRow().Scan(&v, &name))
				check += int64(v)
			}
			must(results.Close())
			return check
		}
		round(0)
		t := start()
		var check int64
		for r := 0; r < n; r++ {
			check += round(r)
		}
		t.report("", workload, n*100, check)
	default:
		fmt.Fprintln(os.Stderr, "pgx-bench: unknown workload", workload)
		os.Exit(2)
	}
}
