struct K<const N: usize>(Fixed<N>);
